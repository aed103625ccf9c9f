/* Holds one key down in a program's window on an X server, as a user would:
     x_key_hold TITLE KEYSYM MS [REPEATS GAP_MS]
   presses KEYSYM (an X keysym name such as BackSpace or F12), keeps it down
   for MS milliseconds and releases it, REPEATS times (default 1) with
   GAP_MS between. Waits up to 20 s for a mapped window whose name is TITLE. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

/* The program may have closed its window by the time a release is sent. */
static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void send_key(Display* d, Window w, KeyCode code, int type) {
    XKeyEvent e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.same_screen = True;
    e.keycode = code;
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, (XEvent*)&e);
    XSync(d, False);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s TITLE KEYSYM MS [REPEATS GAP_MS]\n", argv[0]);
        return 2;
    }
    const long hold_ms = atol(argv[3]);
    const long repeats = argc > 4 ? atol(argv[4]) : 1;
    const long gap_ms = argc > 5 ? atol(argv[5]) : 0;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const KeySym sym = XStringToKeysym(argv[2]);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) {
        fprintf(stderr, "no key for %s\n", argv[2]);
        return 2;
    }
    Window w = 0;
    for (int i = 0; i < 200 && !w; ++i) {
        w = find(d, DefaultRootWindow(d), argv[1]);
        if (!w) pause_ms(100);
    }
    if (!w) {
        fprintf(stderr, "no window named %s\n", argv[1]);
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    pause_ms(100);
    for (long i = 0; i < repeats; ++i) {
        if (i) pause_ms(gap_ms);
        send_key(d, w, code, KeyPress);
        pause_ms(hold_ms);
        send_key(d, w, code, KeyRelease);
    }
    XCloseDisplay(d);
    return 0;
}
