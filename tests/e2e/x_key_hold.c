/* Holds one key down in a program's window on an X server, as a user would:
     x_key_hold TITLE KEYSYM MS [REPEATS GAP_MS]
   presses KEYSYM (an X keysym name such as BackSpace or F12), keeps it down
   for MS milliseconds and releases it, REPEATS times (default 1) with
   GAP_MS between. Waits up to 20 s for a mapped window whose name is TITLE. */
#include <stdio.h>
#include <stdlib.h>

#include "x_window_find.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s TITLE KEYSYM MS [REPEATS GAP_MS]\n", argv[0]);
        return 2;
    }
    const long hold_ms = atol(argv[3]);
    const long repeats = argc > 4 ? atol(argv[4]) : 1;
    const long gap_ms = argc > 5 ? atol(argv[5]) : 0;
    Display* d = open_display();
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
    const Window w = wait_for_window(d, argv[1]);
    if (!w) {
        fprintf(stderr, "no window named %s\n", argv[1]);
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    focus(d, w);
    for (long i = 0; i < repeats; ++i) {
        if (i) pause_ms(gap_ms);
        send_key(d, w, code, KeyPress);
        pause_ms(hold_ms);
        send_key(d, w, code, KeyRelease);
    }
    XCloseDisplay(d);
    return 0;
}
