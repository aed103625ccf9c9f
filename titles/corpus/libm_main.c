/* Runs the functions of a third-party libm over a table of arguments, in
   double and single precision, and prints every result's bits. A NaN
   prints as "nan" alone: which NaN an operation makes is one of the places
   where qemu-sh4 and the SH-4 itself differ. */
#include <math.h>
#include <stdio.h>

/* The values include both zeros, a subnormal (1e-310), both infinities, and 709 and -745, which
   lie just inside the points where exp overflows and underflows in double. */
static const double args[] = {0.0,    -0.0, 0.5,    -0.5,   1.0,       -1.0,  2.0,      3.141592653589793,
                              10.0,   -2.5, 100.0,  0.7,    1e-300,    1e300, 1e-310,   709.0,
                              -745.0, 1e6,  0.0001, -33.25, 12345.678, 4.5,   HUGE_VAL, -HUGE_VAL};
/* The cast keeps comparisons and remainders with the int index signed; the table gives 24. */
#define NARGS (int)(sizeof args / sizeof args[0])

static unsigned checksum;

/* Each step depends on the previous state, so the order of results matters as well as their
   values. The added constant makes a zero word count too: from state 0, mix(0) gives 0x9E3779B9. */
static void mix(unsigned v) { checksum = (checksum ^ v) * 16777619u + 0x9E3779B9u; }

static void show_double(const char* name, int i, double v) {
    /* Going through the bits keeps apart values that compare equal: -0.0 prints as
       8000000000000000, 0.0 as all zeros. */
    union {
        double d;
        unsigned long long u;
    } b = {v};
    /* A fixed word is mixed in, so a NaN's sign and payload reach neither the output nor the
       checksum. */
    if (isnan(v)) {
        printf("%s[%d] nan\n", name, i);
        mix(0x7FF8u);
        return;
    }
    /* Shifting the 64-bit value puts the sign and exponent in hi whatever the byte order: 1.0
       gives 3ff00000 and 00000000. */
    unsigned hi = (unsigned)(b.u >> 32), lo = (unsigned)b.u;
    printf("%s[%d] %08x%08x\n", name, i, hi, lo);
    mix(hi);
    mix(lo);
}

static void show_float(const char* name, int i, float v) {
    union {
        float f;
        unsigned u;
    } b = {v};
    if (isnan(v)) {
        printf("%s[%d] nan\n", name, i);
        mix(0x7FC0u);
        return;
    }
    printf("%s[%d] %08x\n", name, i, b.u);
    mix(b.u);
}

typedef double (*unary)(double);
typedef double (*binary)(double, double);
typedef float (*unaryf)(float);
typedef float (*binaryf)(float, float);

static const struct {
    const char* name;
    unary f;
} unaries[] = {{"sin", sin},     {"cos", cos},     {"tan", tan},     {"asin", asin},     {"acos", acos},
               {"atan", atan},   {"sinh", sinh},   {"cosh", cosh},   {"tanh", tanh},     {"asinh", asinh},
               {"acosh", acosh}, {"atanh", atanh}, {"exp", exp},     {"exp2", exp2},     {"expm1", expm1},
               {"log", log},     {"log2", log2},   {"log10", log10}, {"log1p", log1p},   {"sqrt", sqrt},
               {"cbrt", cbrt},   {"floor", floor}, {"ceil", ceil},   {"round", round},   {"trunc", trunc},
               {"rint", rint},   {"erf", erf},     {"erfc", erfc},   {"tgamma", tgamma}, {"lgamma", lgamma},
               {"j0", j0},       {"j1", j1},       {"y0", y0},       {"logb", logb}};

/* main pairs args[i] with args[(i * 7 + 3) % 24]. As 7 and 24 share no factor, each argument is
   the second operand exactly once; i = 1 pairs -0.0 with 100.0. */
static const struct {
    const char* name;
    binary f;
} binaries[] = {
    {"atan2", atan2},       {"pow", pow},   {"hypot", hypot},         {"fmod", fmod}, {"remainder", remainder},
    {"copysign", copysign}, {"fmax", fmax}, {"nextafter", nextafter}, {"fdim", fdim}};

static const struct {
    const char* name;
    unaryf f;
} unariesf[] = {{"sinf", sinf},   {"cosf", cosf},   {"tanf", tanf},     {"asinf", asinf}, {"atanf", atanf},
                {"expf", expf},   {"logf", logf},   {"log10f", log10f}, {"sqrtf", sqrtf}, {"cbrtf", cbrtf},
                {"sinhf", sinhf}, {"tanhf", tanhf}, {"floorf", floorf}, {"erff", erff},   {"expm1f", expm1f}};

static const struct {
    const char* name;
    binaryf f;
} binariesf[] = {{"atan2f", atan2f}, {"powf", powf}, {"hypotf", hypotf}, {"fmodf", fmodf}};

/* The exit status is 0 whatever the functions return, so a wrong result shows only in the printed
   output. */
int main(void) {
    for (unsigned k = 0; k < sizeof unaries / sizeof unaries[0]; ++k)
        for (int i = 0; i < NARGS; ++i) show_double(unaries[k].name, i, unaries[k].f(args[i]));
    /* Pairs of neighbouring arguments. */
    for (unsigned k = 0; k < sizeof binaries / sizeof binaries[0]; ++k)
        for (int i = 0; i < NARGS; ++i)
            show_double(binaries[k].name, i, binaries[k].f(args[i], args[(i * 7 + 3) % NARGS]));
    for (int i = 0; i < NARGS; ++i) {
        int e = 0;
        double m = frexp(args[i], &e);
        /* One sum covers both outputs of frexp: 10.0 splits into 0.625 and 4, giving 4.625. */
        show_double("frexp", i, m + e);
        /* The exponent runs from -400 at i = 0 to 451 at i = 23. */
        show_double("ldexp", i, ldexp(args[i], i * 37 - 400));
        double whole = 0;
        show_double("modf", i, modf(args[i], &whole) - whole);
    }
    /* Narrowing changes the extreme arguments: 1e300 becomes infinity, and 1e-300 and 1e-310
       become zero. */
    for (unsigned k = 0; k < sizeof unariesf / sizeof unariesf[0]; ++k)
        for (int i = 0; i < NARGS; ++i) show_float(unariesf[k].name, i, unariesf[k].f((float)args[i]));
    for (unsigned k = 0; k < sizeof binariesf / sizeof binariesf[0]; ++k)
        for (int i = 0; i < NARGS; ++i)
            show_float(binariesf[k].name, i, binariesf[k].f((float)args[i], (float)args[(i * 5 + 1) % NARGS]));
    /* Names and indices are not mixed in, but adding, removing or reordering table entries still
       changes this value. */
    printf("checksum %08x\n", checksum);
    return 0;
}
