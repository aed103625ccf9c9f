/* What the windowed end-to-end tools share: opening the X display, finding
   a program's mapped window by its name, and sending it key events. */
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <string.h>
#include <time.h>

static inline void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Xvfb turns some connections away while it is busy (EAGAIN): try again. */
static inline Display* open_display(void) {
    Display* d = NULL;
    for (int i = 0; i < 50 && !(d = XOpenDisplay(NULL)); ++i) pause_ms(100);
    return d;
}

static inline Window find_window(Display* d, Window w, const char* title) {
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
        for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

/* The mapped window named `title`, waited for up to 20 s; 0 when none came. */
static inline Window wait_for_window(Display* d, const char* title) {
    Window w = 0;
    for (int i = 0; i < 200 && !w; ++i) {
        w = find_window(d, DefaultRootWindow(d), title);
        if (!w) pause_ms(100);
    }
    return w;
}

/* The program may close its window as soon as it sees a key or the close
   request; what a tool sends after that goes nowhere, which is fine. */
static inline int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

/* Gives `w` the input focus and lets the program see it before any key. */
static inline void focus(Display* d, Window w) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    pause_ms(100);
}

/* One KeyPress or KeyRelease of `code` sent to `w`, flushed to the server. */
static inline void send_key(Display* d, Window w, KeyCode code, int type) {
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
