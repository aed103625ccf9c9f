/* Waits on values that a timer's signal handler changes: the shape of a
   frame wait (a count compared with a target), and a wait on a flag whose
   loop also counts its passes. How many passes run depends on when the
   timer fires, so only what the waits end with is written out. */
void out(const void* data, int size);

static long sys4(long number, long a, long b, long c, long d) {
    register long r3 __asm__("r3") = number;
    register long r4 __asm__("r4") = a;
    register long r5 __asm__("r5") = b;
    register long r6 __asm__("r6") = c;
    register long r7 __asm__("r7") = d;
    register long r0 __asm__("r0");
    __asm__ volatile("trapa #0x17" : "=r"(r0) : "r"(r3), "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory", "t");
    return r0;
}

enum { SYS_SETITIMER = 104, SYS_RT_SIGACTION = 174, SIGALRM = 14 };

static volatile unsigned ticks;
static volatile int flag;

static void on_alarm(int sig) {
    (void)sig;
    ++ticks;
    if (ticks == 5) flag = 1;
}

static void put(const char* s) {
    int n = 0;
    while (s[n]) ++n;
    out(s, n);
}

static void put_number(const char* what, unsigned v) {
    char text[16];
    int n = 15;
    text[n] = 0;
    do {
        text[--n] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    put(what);
    put(text + n);
    put("\n");
}

/* The count the wait ends on: the target, as the handler adds one a time. */
static unsigned wait_ticks(unsigned n) {
    const unsigned until = ticks + n;
    unsigned seen;
    while ((int)((seen = ticks) - until) < 0) {}
    return seen - (until - n);
}

static volatile unsigned passes;

static void count_until_flag(void) {
    unsigned n = 0;
    while (!flag) ++n;
    passes = n;
}

int test_main(void) {
    unsigned long action[5] = {(unsigned long)on_alarm, 0, 0, 0, 0};
    /* handler, flags, restorer, mask: no flags, nothing masked */
    if (sys4(SYS_RT_SIGACTION, SIGALRM, (long)action, 0, 8) != 0) put("no sigaction\n");
    const long every[4] = {0, 2000, 0, 2000}; /* 2 ms, from 2 ms on */
    if (sys4(SYS_SETITIMER, 0, (long)every, 0, 0) != 0) put("no setitimer\n");
    put_number("waited for 2 ticks, ended after ", wait_ticks(2));
    put_number("waited for 2 more, ended after ", wait_ticks(2));
    count_until_flag();
    const long off[4] = {0, 0, 0, 0};
    sys4(SYS_SETITIMER, 0, (long)off, 0, 0);
    put_number("flag: ", (unsigned)flag);
    return 0;
}
