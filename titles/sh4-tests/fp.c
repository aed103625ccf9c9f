/* Floating-point work in C for the differential test: gcc -m4 keeps
   PR = 1 at calls and switches PR around single-precision code, so this
   runs the generic bodies in both precisions, and double-to-float
   conversions (FCNVDS). Results are printed as bits, NaNs as their class
   only. */
void out(const void* data, int size);

static char buf[4096];
/* The put functions advance pos without a bounds check; the loops in test_main must flush in time. */
static int pos;

static void put_hex(unsigned v) {
    for (int i = 0; i < 8; ++i) buf[pos++] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    buf[pos++] = ' ';
}
static unsigned fbits(float f) {
    union {
        float f;
        unsigned u;
    } x;
    x.f = f;
    return x.u;
}
static void put_f(float f) {
    /* Only a NaN differs from itself. Its sign and payload can vary between implementations, so
       just a letter is printed. */
    if (f != f) {
        buf[pos++] = 'N';
        buf[pos++] = ' ';
        return;
    }
    put_hex(fbits(f));
}
static void put_d(double d) {
    if (d != d) {
        buf[pos++] = 'N';
        buf[pos++] = ' ';
        return;
    }
    union {
        double d;
        unsigned long long u;
    } x;
    x.d = d;
    /* High word first, so 1.0 prints as 3ff00000 00000000. */
    put_hex((unsigned)(x.u >> 32));
    put_hex((unsigned)x.u);
}
static void nl(void) { buf[pos++] = '\n'; }

/* volatile forces each operand to be loaded at run time, so the compiler cannot fold the
   arithmetic. 16777217 has no float form and is stored as 16777216. */
static volatile float fv[] = {0.0f, -0.0f, 1.0f, -1.5f, 3.25f, 1e-3f, 7e10f, -2.5e-20f, 16777217.0f, 1e38f, 0.1f};
static volatile double dv[] = {0.0, -0.0, 1.0, -1.5, 3.25, 1e-3, 7e10, -2.5e-200, 1e308, 0.1, 123456789.125};
static volatile int iv[] = {0, 1, -1, 16777217, 2147483647, -2147483647 - 1, 12345};

static float f_poly(float x) { return ((x * 0.5f + 1.25f) * x - 3.0f) * x + 0.125f; }
static double d_poly(double x) { return ((x * 0.5 + 1.25) * x - 3.0) * x + 0.125; }

int test_main(void) {
    const int nf = sizeof fv / sizeof fv[0], nd = sizeof dv / sizeof dv[0], ni = sizeof iv / sizeof iv[0];
    for (int i = 0; i < nf; ++i) {
        for (int j = 0; j < nf; ++j) {
            float a = fv[i], b = fv[j];
            put_f(a + b);
            put_f(a - b);
            put_f(a * b);
            put_f(a / b);
            /* One digit holds all three compares: 1 for equal, 2 for greater, 4 for less. 0.0
               against -0.0 gives 1. */
            buf[pos++] = (char)('0' + (a == b) + 2 * (a > b) + 4 * (a < b));
            nl();
            if (pos > 3500) {
                out(buf, pos);
                pos = 0;
            }
        }
        /* -0.0 < 0 is false, so negative zero reaches the square root with its sign. */
        put_f(__builtin_sqrtf(fv[i] < 0 ? -fv[i] : fv[i]));
        put_d((double)fv[i]);
        put_f(f_poly(fv[i]));
        /* Converting a value outside int's range is undefined in C, so 7e10 and 1e38 print no
           integer field. */
        if (fv[i] > -2e9f && fv[i] < 2e9f) put_hex((unsigned)(int)fv[i]);
        nl();
    }
    for (int i = 0; i < nd; ++i) {
        for (int j = 0; j < nd; ++j) {
            double a = dv[i], b = dv[j];
            put_d(a + b);
            put_d(a - b);
            put_d(a * b);
            put_d(a / b);
            buf[pos++] = (char)('0' + (a == b) + 2 * (a > b) + 4 * (a < b));
            nl();
            /* A pass adds at most 74 bytes and the tail after this loop at most 64, so flushing
               above 3500 stays within 4096. */
            if (pos > 3500) {
                out(buf, pos);
                pos = 0;
            }
        }
        put_d(__builtin_sqrt(dv[i] < 0 ? -dv[i] : dv[i]));
        put_d(d_poly(dv[i]));
        /* Narrowing leaves float's range at both ends: 1e308 is too large and -2.5e-200 too small. */
        put_f((float)dv[i]);
        put_f((float)dv[i] * 3.0f);
        if (dv[i] > -2e9 && dv[i] < 2e9) put_hex((unsigned)(int)dv[i]);
        nl();
    }
    for (int i = 0; i < ni; ++i) {
        /* 16777217 needs 25 bits, so the float result is rounded while the double below is exact. */
        put_f((float)iv[i]);
        put_d((double)iv[i]);
        nl();
    }
    out(buf, pos);
    return 0;
}
