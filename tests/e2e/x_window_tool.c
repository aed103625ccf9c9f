/* Drives a program's window on an X server as a user would, for the
   windowed end-to-end tests:
     x_window_tool close TITLE        asks the window to close (WM_DELETE_WINDOW)
     x_window_tool key TITLE          presses and releases Escape in it
     x_window_tool grab TITLE FILE    writes what the screen shows of it as a PPM
   Each waits up to 20 s for a mapped window whose name is TITLE. */
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>

#include "x_window_find.h"

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[1], "grab") == 0 && argc < 4)) {
        fprintf(stderr, "usage: %s close|key|grab TITLE [FILE]\n", argv[0]);
        return 2;
    }
    Display* d = open_display();
    if (!d) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const Window w = wait_for_window(d, argv[2]);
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
        const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
        focus(d, w);
        send_key(d, w, escape, KeyPress);
        pause_ms(100);
        send_key(d, w, escape, KeyRelease);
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
