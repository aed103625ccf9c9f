/* 64-bit arithmetic, multiplies, shifts, compares and recursion. */
typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long s64;

/* Must stay nonzero: the shifts and xors would map zero to zero for good. */
static u64 state = 0x0123456789ABCDEFull;
static u64 next64(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static int ackermann(int m, int n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

static u32 bits(u32 v) {
    u32 c = 0;
    while (v) {
        /* Clears the lowest set bit, so 12 goes to 8 and then to 0, which counts 2. */
        v &= v - 1;
        ++c;
    }
    return c;
}

/* Finds the root, rounded down, one binary digit at a time, with b the power of four under test.
   For 10, b starts at 4 and leaves v = 6 and r = 4; then b = 1 leaves v = 1 and r = 3. */
static u32 isqrt(u32 v) {
    u32 r = 0, b = 1u << 30;
    while (b > v) b >>= 2;
    while (b) {
        if (v >= r + b) {
            v -= r + b;
            r = (r >> 1) + b;
        } else {
            r >>= 1;
        }
        b >>= 2;
    }
    return r;
}

u32 test_main(u32* out) {
    u32 n = 0;
    u64 sum = 0, prod = 1, mixed = 0;
    s64 ssum = 0;
    u32 lt = 0, ge = 0;
    for (int i = 0; i < 400; ++i) {
        u64 a = next64(), b = next64();
        sum += a;
        sum -= b >> 3;
        /* An odd factor keeps prod odd, so the product cannot sink to zero. */
        prod = prod * (a | 1);
        s64 sa = (s64)(int)(a >> 32), sb = (s64)(int)b;
        ssum += sa * sb;
        mixed ^= (u64)(u32)a * (u32)(b >> 32);
        /* The masks keep both shift counts below 64, since a larger count is undefined. */
        mixed += (a << (i & 63)) | (b >> ((i * 7) & 63));
        if ((s64)a < (s64)b) ++lt;
        if (a >= b) ++ge;
        s64 shifted = (s64)a >> (i & 31);
        mixed -= (u64)shifted;
    }
    out[n++] = (u32)sum;
    out[n++] = (u32)(sum >> 32);
    out[n++] = (u32)prod;
    out[n++] = (u32)(prod >> 32);
    out[n++] = (u32)ssum;
    out[n++] = (u32)((u64)ssum >> 32);
    out[n++] = (u32)mixed;
    out[n++] = (u32)(mixed >> 32);
    out[n++] = lt;
    out[n++] = ge;
    out[n++] = fib(18);
    out[n++] = (u32)ackermann(2, 3);
    u32 acc = 0;
    /* isqrt gives back v here, because v * v + v lies below the square of v + 1. */
    for (u32 v = 0; v < 3000; v += 7) acc += bits(v * 2654435761u) + isqrt(v * v + v);
    out[n++] = acc;
    int m = 1;
    for (int i = 0; i < 100; ++i) m = m * 3 + (m >> 5) - (i * i);
    out[n++] = (u32)m;
    return n;
}
