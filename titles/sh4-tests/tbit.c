/* Tests that gcc's SH T-bit combine passes drop or turn around when they
   run (Debian's gcc 12 at -O1 and above), in our own code and in the
   library's conversion and division routines built the same way. One line
   per case, "ok" or "FAIL" with what came and what was due; the exit status
   is the number of failures. */
void out(const void* data, int size);

static char buf[2048];
static int pos;
static int failures;

static void put_str(const char* s) {
    while (*s) buf[pos++] = *s++;
}
static void put_hex(unsigned v) {
    for (int i = 28; i >= 0; i -= 4) buf[pos++] = "0123456789abcdef"[(v >> i) & 15];
}
static void put_u64(unsigned long long v) {
    put_hex((unsigned)(v >> 32));
    put_hex((unsigned)v);
}
static void check(const char* name, int i, unsigned long long got, unsigned long long want) {
    put_str(got == want ? "ok   " : "FAIL ");
    put_str(name);
    buf[pos++] = ' ';
    buf[pos++] = (char)('0' + i);
    if (got != want) {
        put_str(" got ");
        put_u64(got);
        put_str(" want ");
        put_u64(want);
        ++failures;
    }
    buf[pos++] = '\n';
    out(buf, pos);
    pos = 0;
}

/* A test of flag after a polling loop: the pass takes the loop's compare
   for it and calls hook whatever flag holds. */
static volatile unsigned polled = 3, flag = 1;
static unsigned hook_calls;
__attribute__((noinline)) static void hook(void) { ++hook_calls; }
__attribute__((noinline)) static void poll_then_test(void) {
    while (polled != 3) {}
    if (flag == 0) hook();
}

/* (unsigned)double in line: "d >= 2^31" is two compares, and the pass
   keeps one, turned around. */
__attribute__((noinline)) static unsigned to_u32(double d) { return (unsigned)d; }

static volatile double u32_in[] = {0.0, 1.5, 2147483647.0, 2147483648.0, 3000000000.75, 4294967295.0};
static const unsigned u32_out[] = {0, 1, 0x7fffffffu, 0x80000000u, 3000000000u, 0xffffffffu};

/* The library: (unsigned long long)double, float and back, and 64-bit
   division. */
static volatile double u64_in[] = {3.0, 4294967296.0, 1e18, 9223372036854775808.0, 18446744073709549568.0};
static const unsigned long long u64_out[] = {3, 0x100000000ull, 1000000000000000000ull, 0x8000000000000000ull,
                                             0xfffffffffffff800ull};
static volatile float f64_in[] = {5.0f, 4294967296.0f, 1e18f, 17293822569102704640.0f};
static const unsigned long long f64_out[] = {5, 0x100000000ull, 999999984306749440ull, 0xf000000000000000ull};
static volatile unsigned long long d64_in[] = {7, 0x100000001ull, 0x8000000000000001ull, 0xffffffffffffffffull};
static const double d64_out[] = {7.0, 4294967297.0, 9223372036854775808.0, 18446744073709551616.0};
static volatile unsigned long long div_in[][2] = {
    {100, 7}, {0xffffffffffffffffull, 3}, {0x123456789abcdefull, 0x100000000ull}, {5, 0x100000000ull}};
static const unsigned long long div_out[][2] = {
    {14, 2}, {0x5555555555555555ull, 0}, {0x1234567ull, 0x89abcdefull}, {0, 5}};

int test_main(void) {
    poll_then_test();
    check("poll_then_test", 0, hook_calls, 0);
    for (int i = 0; i < (int)(sizeof u32_out / sizeof u32_out[0]); ++i)
        check("double_to_u32", i, to_u32(u32_in[i]), u32_out[i]);
    for (int i = 0; i < (int)(sizeof u64_out / sizeof u64_out[0]); ++i)
        check("double_to_u64", i, (unsigned long long)u64_in[i], u64_out[i]);
    for (int i = 0; i < (int)(sizeof f64_out / sizeof f64_out[0]); ++i)
        check("float_to_u64", i, (unsigned long long)f64_in[i], f64_out[i]);
    for (int i = 0; i < (int)(sizeof d64_out / sizeof d64_out[0]); ++i) {
        union {
            double d;
            unsigned long long u;
        } got = {(double)d64_in[i]}, want = {d64_out[i]};
        check("u64_to_double", i, got.u, want.u);
    }
    for (int i = 0; i < (int)(sizeof div_in / sizeof div_in[0]); ++i) {
        unsigned long long a = div_in[i][0], b = div_in[i][1];
        check("u64_divide", i, a / b, div_out[i][0]);
        check("u64_remainder", i, a % b, div_out[i][1]);
    }
    return failures;
}
