/* Drives a program's window on an X server as a user would, for the
   windowed end-to-end tests:
     x_window_tool close TITLE        asks the window to close (WM_DELETE_WINDOW)
     x_window_tool key TITLE          presses and releases Escape in it
     x_window_tool grab TITLE FILE    writes what the screen shows of it as a PPM
   Each waits up to 20 s for a mapped window whose name is TITLE. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static Window find(Display* d, Window w, const char* title) {
    char* name = NULL;
    if (XFetchName(d, w, &name) && name) {
        const int same = strcmp(name, title) == 0;
        XFree(name);
        XWindowAttributes a;
        if (same && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root, parent, *children = NULL;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find(d, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

/* The program may close its window as soon as it sees the key or the close
   request; what this tool sends after that goes nowhere, which is fine. */
static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void key(Display* d, Window w, int type) {
    XKeyEvent e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(d, XK_Escape);
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, (XEvent*)&e);
}

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[1], "grab") == 0 && argc < 4)) {
        fprintf(stderr, "usage: %s close|key|grab TITLE [FILE]\n", argv[0]);
        return 2;
    }
    /* Xvfb turns some connections away while it is busy (EAGAIN): try again. */
    Display* d = NULL;
    for (int i = 0; i < 50 && !(d = XOpenDisplay(NULL)); ++i) pause_ms(100);
    if (!d) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    Window w = 0;
    for (int i = 0; i < 200 && !w; ++i) {
        w = find(d, DefaultRootWindow(d), argv[2]);
        if (!w) pause_ms(100);
    }
    if (!w) {
        fprintf(stderr, "no window named %s\n", argv[2]);
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    if (strcmp(argv[1], "close") == 0) {
        XEvent e;
        memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
    } else if (strcmp(argv[1], "key") == 0) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        pause_ms(100);
        key(d, w, KeyPress);
        XSync(d, False);
        pause_ms(100);
        key(d, w, KeyRelease);
    } else if (strcmp(argv[1], "grab") == 0) {
        XWindowAttributes a;
        XGetWindowAttributes(d, w, &a);
        XImage* image = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
        if (!image) {
            fprintf(stderr, "cannot read the window\n");
            return 1;
        }
        FILE* f = fopen(argv[3], "wb");
        if (!f) return 1;
        fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                const unsigned char rgb[3] = {(unsigned char)((p & image->red_mask) >> 16),
                                              (unsigned char)((p & image->green_mask) >> 8),
                                              (unsigned char)(p & image->blue_mask)};
                fwrite(rgb, 1, 3, f);
            }
        fclose(f);
        XDestroyImage(image);
    } else {
        fprintf(stderr, "unknown command %s\n", argv[1]);
        return 2;
    }
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
