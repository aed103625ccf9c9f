/* Switches of the shapes gcc gives small and large case sets, far jumps
   inside a function of more than 4 KB, and tail calls, built with gcc's
   jump tables at -O2 and -Os. Every case of every switch runs, so a table
   target the translator misses ends the run. */
void out(const void* data, int size);

static char buf[4096];
static int pos;
static volatile int sink;

static void put_hex(unsigned v) {
    for (int i = 0; i < 8; ++i) buf[pos++] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    buf[pos++] = '\n';
}

__attribute__((noinline)) int leaf_a(int x) { return x * 3 + 1; }
__attribute__((noinline)) int leaf_b(int x) { return x ^ 0x55; }
__attribute__((noinline)) int leaf_c(int x) { return x - 17; }
__attribute__((noinline)) int leaf_d(int x) { return x << 2; }

/* Few cases with near bodies: byte entries, bound in the same block. */
__attribute__((noinline)) int small(int x) {
    switch (x) {
    case 0: return sink + 11;
    case 1: return sink * 3;
    case 2: return sink - 7;
    case 3: return sink ^ 5;
    case 4: return sink | 9;
    case 5: return sink + 100;
    case 6: return sink * 7;
    default: return -1;
    }
}

/* Tail calls in the cases: the table is reached through a branch past the
   bound test, the cases end in jumps through literals. */
__attribute__((noinline)) int calls(unsigned x, int y) {
    switch (x) {
    case 10: return leaf_a(y);
    case 11: return leaf_b(y);
    case 12: return leaf_c(y);
    case 14: return leaf_d(y);
    case 15: return leaf_a(y + 1);
    case 17: return leaf_b(y + 2);
    }
    return 0;
}

/* A masked index: no bound test. */
__attribute__((noinline)) int masked(int x) {
    switch (x & 7) {
    case 0: return leaf_a(1) + 3;
    case 1: return leaf_b(2) + 4;
    case 2: return leaf_c(3) + 5;
    case 3: return leaf_d(4) + 9;
    case 4: return leaf_a(5) + 1;
    case 5: return leaf_b(6);
    case 6: return leaf_c(7) + 8;
    case 7: return leaf_d(8) + 2;
    }
    return 0;
}

/* An unsigned char index moved to start at zero. */
__attribute__((noinline)) int chars(unsigned char c) {
    switch (c) {
    case 'a': return leaf_a(c);
    case 'b': return leaf_b(c);
    case 'c': return leaf_c(c);
    case 'e': return leaf_d(c);
    case 'f': return leaf_a(c + 1);
    case 'g': return leaf_b(c + 2);
    default: return -1;
    }
}

/* A state machine in a loop: the bound lives in a register set before it. */
__attribute__((noinline)) int machine(const unsigned char* p, int n) {
    int s = 0, acc = 0;
    for (int i = 0; i < n; ++i) {
        switch (s) {
        case 0:
            acc += p[i];
            s = p[i] & 3;
            break;
        case 1:
            acc ^= p[i] << 1;
            s = 2;
            break;
        case 2:
            acc -= p[i];
            s = (p[i] > 100) ? 3 : 0;
            break;
        case 3:
            acc *= 3;
            s = 4;
            break;
        case 4:
            acc += 17;
            s = 0;
            break;
        case 5:
            acc = 0;
            s = 1;
            break;
        }
    }
    return acc;
}

/* Negative cases of a signed char, case ranges, a switch inside a
   switch, an index bounded by a shift, and a 64-bit index. */
__attribute__((noinline)) int negative(signed char c) {
    switch (c) {
    case -5: return leaf_a(1);
    case -4: return leaf_b(2);
    case -3: return 3;
    case -1: return leaf_c(4);
    case 0: return 5;
    case 1: return leaf_d(6);
    case 2: return 7;
    default: return 0;
    }
}

__attribute__((noinline)) int ranges(int x) {
    switch (x) {
    case 1 ... 5: return leaf_a(x);
    case 7 ... 9: return 2;
    case 12: return leaf_b(3);
    case 14 ... 20: return sink;
    default: return -1;
    }
}

__attribute__((noinline)) int nested(int a, int b) {
    switch (a) {
    case 0:
        switch (b) {
        case 0: return leaf_a(1);
        case 1: return leaf_b(2);
        case 2: return 9;
        case 3: return leaf_c(3);
        case 4: return 7;
        default: return 0;
        }
    case 1: return leaf_d(5);
    case 2: return leaf_a(6);
    case 3: return 4;
    case 4: return leaf_b(7);
    default: return 3;
    }
}

__attribute__((noinline)) int shifted(unsigned short x) {
    switch (x >> 12) {
    case 0: return leaf_a(0);
    case 1: return leaf_b(10);
    case 2: return 3;
    case 3: return leaf_c(11);
    case 4: return 12;
    case 5: return leaf_d(13);
    case 6: return sink;
    case 7: return leaf_a(1);
    default: return 2;
    }
}

__attribute__((noinline)) int wide_index(long long x) {
    switch (x) {
    case 0: return leaf_a(1);
    case 1: return leaf_b(2);
    case 2: return 3;
    case 3: return leaf_c(4);
    case 4: return 5;
    case 5: return leaf_d(6);
    default: return 0;
    }
}

#define STEP(k)                                  \
    sink = sink * (k) + (sink >> ((k) % 7 + 1)); \
    sink ^= (k) << 3;
#define STEP8(k) STEP(k) STEP(k + 1) STEP(k + 2) STEP(k + 3) STEP(k + 4) STEP(k + 5) STEP(k + 6) STEP(k + 7)
#define STEP64(k) \
    STEP8(k) STEP8(k + 8) STEP8(k + 16) STEP8(k + 24) STEP8(k + 32) STEP8(k + 40) STEP8(k + 48) STEP8(k + 56)

/* Large cases: word entries, and far jumps back to the loop and out. */
__attribute__((noinline)) int wide(int x, int n) {
    int acc = 0;
    for (int i = 0; i < n; ++i) {
        if (sink == 3) {
            acc += 5;
            continue;
        }
        switch ((x + i) % 9) {
        case 1: STEP64(1) break;
        case 2: STEP64(100) break;
        case 3: STEP8(200) acc += leaf_a(i); break;
        case 4: acc += leaf_b(i); break;
        case 5: acc += leaf_c(i); break;
        case 7: STEP64(300) break;
        case 8: acc -= 3; break;
        }
        acc += sink;
    }
    return acc;
}

int test_main(void) {
    static const unsigned char bytes[] = {1, 2, 3, 200, 7, 9, 101, 4, 0, 255, 66, 5};
    for (int x = -2; x < 10; ++x) put_hex(small(x));
    for (unsigned x = 8; x < 20; ++x) put_hex(calls(x, 40));
    for (int x = 0; x < 20; ++x) put_hex(masked(x));
    for (int c = 'Z'; c < 'j'; ++c) put_hex(chars(c));
    put_hex(machine(bytes, sizeof bytes));
    for (int c = -7; c < 4; ++c) put_hex(negative((signed char)c));
    for (int x = 0; x < 22; ++x) put_hex(ranges(x));
    for (int a = -1; a < 6; ++a)
        for (int b = -1; b < 6; ++b) put_hex(nested(a, b));
    for (unsigned x = 0; x < 0x10000; x += 0x0FFF) put_hex(shifted((unsigned short)x));
    for (long long x = -1; x < 7; ++x) put_hex(wide_index(x));
    for (int x = 0; x < 12; ++x) {
        sink = x;
        put_hex(wide(x, 10));
    }
    out(buf, pos);
    return 0;
}
