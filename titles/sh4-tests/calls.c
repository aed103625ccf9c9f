/* Many calls of short leaf functions from loops that keep their own values
   in the registers a call preserves, as library code makes them: hashes,
   clamps, shifts, compares, 64-bit division through the library's step
   routines, and leaves with loops or stack use among them. Output goes
   through out(). */
void out(const void* data, int size);

static char buffer[256];
static int used;

static void put_char(char c) {
    if (used == (int)sizeof buffer) {
        out(buffer, used);
        used = 0;
    }
    buffer[used++] = c;
}
static void put_hex(unsigned v) {
    for (int i = 28; i >= 0; i -= 4) put_char("0123456789abcdef"[(v >> i) & 15]);
    put_char('\n');
}

#define LEAF __attribute__((noinline))

LEAF unsigned mix(unsigned a, unsigned b) { return (a * 31u) ^ (b >> 3) ^ (b << 7); }
LEAF int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
LEAF unsigned rotl(unsigned x, int n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
LEAF int less(int a, int b) { return a < b; }
LEAF unsigned long long wide_mul(unsigned a, unsigned b) { return (unsigned long long)a * b; }
LEAF unsigned high_bits(unsigned long long v) { return (unsigned)(v >> 32) ^ (unsigned)v; }
/* A leaf with a loop: it checks the cycles on its backward branch. */
LEAF int bits(unsigned v) {
    int n = 0;
    while (v) {
        v &= v - 1;
        ++n;
    }
    return n;
}
/* A leaf that reads memory. */
static unsigned table[16];
LEAF unsigned look(unsigned k) { return table[k & 15]; }
/* Calls between leaves: its own frame keeps PR. */
LEAF unsigned both(unsigned a, unsigned b) { return mix(a, b) + rotl(b, (int)a); }

static unsigned seed = 2463534242u;
static unsigned next(void) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}

int test_main(void) {
    for (int k = 0; k < 16; ++k) table[k] = next();
    unsigned h = 0, g = 1;
    int lo = -1000, hi = 1000;
    for (int i = 0; i < 3000; ++i) {
        const unsigned r = next();
        h = mix(h, r);
        g += (unsigned)clamp((int)r >> 20, lo, hi);
        h ^= rotl(g, (int)r);
        g += (unsigned)less((int)h, (int)g);
        h += high_bits(wide_mul(h, r | 1u));
        if ((i & 7) == 0) g ^= (unsigned)bits(h);
        g += look(r >> 4);
        h ^= both(g, h);
    }
    put_hex(h);
    put_hex(g);
    /* 64-bit division: the library's routine calls its 16-bit step
       routine twice through one register. */
    unsigned long long q = 0x0123456789ABCDEFull, acc = 0;
    for (int i = 0; i < 400; ++i) {
        const unsigned long long d = (unsigned long long)(next() | 1u) << (i & 15);
        acc += q / d + q % (d | 3u);
        q = q * 6364136223846793005ull + 1442695040888963407ull;
    }
    put_hex((unsigned)acc);
    put_hex((unsigned)(acc >> 32));
    /* Signed edge values through the leaves. */
    put_hex((unsigned)clamp(-2147483647 - 1, -5, 5));
    put_hex((unsigned)clamp(2147483647, -5, 5));
    put_hex((unsigned)less(-2147483647 - 1, 2147483647));
    put_hex(rotl(0x80000001u, 0) ^ rotl(0x80000001u, 33));
    out(buffer, used);
    return 0;
}
