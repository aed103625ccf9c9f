/* Holds one key down in a program's window on an X server, as a user would:
     x_key_hold TITLE KEYSYM MS [REPEATS GAP_MS]
     x_key_hold TITLE KEYSYM --until FILE TEXT COUNT
   presses KEYSYM (an X keysym name such as BackSpace or F12), keeps it down
   for MS milliseconds and releases it, REPEATS times (default 1) with
   GAP_MS between; or keeps it down until FILE holds COUNT lines that begin
   with TEXT (what the program prints while the key is down), so that a
   slow program sees the key for as many of its frames as a fast one, at
   most 60 s. Waits up to 20 s for a mapped window whose name is TITLE. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "x_window_find.h"

/* Lines of `file` that begin with `text`; 0 while it cannot be read. */
static long lines_beginning(const char* file, const char* text) {
    FILE* f = fopen(file, "r");
    if (!f) return 0;
    char line[4096];
    long n = 0;
    const size_t length = strlen(text);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, text, length) == 0) ++n;
    fclose(f);
    return n;
}

int main(int argc, char** argv) {
    const int until = argc == 7 && strcmp(argv[3], "--until") == 0;
    if (argc < 4 || (!until && argc > 6)) {
        fprintf(stderr, "usage: %s TITLE KEYSYM MS [REPEATS GAP_MS]\n       %s TITLE KEYSYM --until FILE TEXT COUNT\n",
                argv[0], argv[0]);
        return 2;
    }
    const long hold_ms = until ? 0 : atol(argv[3]);
    const long repeats = !until && argc > 4 ? atol(argv[4]) : 1;
    const long gap_ms = !until && argc > 5 ? atol(argv[5]) : 0;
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
    int status = 0;
    for (long i = 0; i < repeats; ++i) {
        if (i) pause_ms(gap_ms);
        send_key(d, w, code, KeyPress);
        if (until) {
            const long count = atol(argv[6]);
            long waited = 0;
            while (lines_beginning(argv[4], argv[5]) < count && waited < 60000) {
                pause_ms(10);
                waited += 10;
            }
            if (waited >= 60000) {
                fprintf(stderr, "%s: fewer than %ld lines beginning '%s' after 60 s\n", argv[4], count, argv[5]);
                status = 1;
            }
        } else {
            pause_ms(hold_ms);
        }
        send_key(d, w, code, KeyRelease);
    }
    XCloseDisplay(d);
    return status;
}
