/* Integer workloads: CRCs, sorting, strings, switch tables, structs, division.
   REPEAT scales the work (the benchmark builds it larger). */
#ifndef REPEAT
#define REPEAT 1
#endif

typedef unsigned int u32;

/* Shared by every call of next() and not reset between repetitions, so adding, dropping or
   reordering one draw changes the results that follow. */
static u32 seed = 12345;
static u32 next(void) {
    seed = seed * 1103515245u + 12345u;
    /* The shift drops the low bits, which repeat quickly in a generator modulo 2^32, and leaves a
       value from 0 to 0xFFFFFF. */
    return seed >> 8;
}

static u32 crc_table[256];

/* Must run before crc32, which would otherwise look up zeros. */
static void make_crc_table(void) {
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static u32 crc32(const unsigned char* p, u32 n) {
    u32 c = 0xFFFFFFFFu;
    while (n--) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

static u32 crc32_bitwise(const unsigned char* p, u32 n) {
    u32 c = 0xFFFFFFFFu;
    while (n--) {
        c ^= *p++;
        /* The negated low bit is a mask of all ones or of zero, so the polynomial is applied
           without a branch and the result equals that of crc32 on the same bytes. */
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
    }
    return ~c;
}

static void quicksort(int* a, int lo, int hi) {
    while (lo < hi) {
        /* The pivot is kept as a value because the swaps below may move its element. */
        int p = a[(lo + hi) / 2], i = lo, j = hi;
        while (i <= j) {
            while (a[i] < p) ++i;
            while (a[j] > p) --j;
            if (i <= j) {
                int t = a[i];
                a[i] = a[j];
                a[j] = t;
                ++i;
                --j;
            }
        }
        /* Recursing into the smaller part and looping on the larger one keeps the stack depth
           logarithmic even when the pivots split badly. */
        if (j - lo < hi - i) {
            quicksort(a, lo, j);
            lo = i;
        } else {
            quicksort(a, i, hi);
            hi = j;
        }
    }
}

static void insertion_sort(unsigned char* a, int n) {
    for (int i = 1; i < n; ++i) {
        unsigned char v = a[i];
        int j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

/* A remainder of 10 falls to the default. For example, v = 13 has remainder 2 and returns 13 >> 3
   = 1. */
static int classify(u32 v) {
    switch (v % 11) {
    case 0: return 17;
    case 1: return -3;
    case 2: return (int)(v >> 3);
    case 3: return (int)(v * 7);
    case 4: return (int)(v ^ 0x5A5A);
    case 5: return (int)(v & 0xFF);
    case 6: return -(int)v;
    case 7: return (int)(v | 1);
    case 8: return (int)(v / 3);
    case 9: return (int)(v % 7);
    default: return 99;
    }
}

struct record {
    u32 id;
    signed char small[6];
    int value;
    unsigned char name[9];
};

static u32 string_work(void) {
    static const char text[] = "the quick brown fox jumps over the lazy dog 0123456789";
    char buf[64];
    u32 h = 5381;
    int i = 0;
    /* The text has 54 characters, so it fits the 64 bytes together with its terminator. */
    for (; text[i]; ++i) buf[i] = (text[i] >= 'a' && text[i] <= 'z') ? text[i] - 32 : text[i];
    buf[i] = 0;
    for (i = 0; buf[i]; ++i) h = h * 33 + (unsigned char)buf[i];
    /* reverse in place */
    for (int a = 0, b = i - 1; a < b; ++a, --b) {
        char t = buf[a];
        buf[a] = buf[b];
        buf[b] = t;
    }
    /* The shift and the subtraction multiply h by 31. */
    for (i = 0; buf[i]; ++i) h = (h << 5) - h + (signed char)buf[i];
    return h;
}

static int data[600];
static unsigned char bytes[300];
static struct record recs[8];

u32 test_main(u32* out) {
    u32 n = 0;
    make_crc_table();
    for (int rep = 0; rep < REPEAT; ++rep) {
        for (int i = 0; i < 600; ++i) data[i] = (int)next() - 0x400000;
        quicksort(data, 0, 599);
        u32 sorted = 1;
        for (int i = 1; i < 600; ++i) sorted &= data[i - 1] <= data[i];
        for (int i = 0; i < 300; ++i) bytes[i] = (unsigned char)next();
        u32 c1 = crc32(bytes, 300);
        insertion_sort(bytes, 300);
        /* The bytes have been sorted since c1 was taken, so c2 covers another order and is not
           expected to match it. */
        u32 c2 = crc32_bitwise(bytes, 300);
        int acc = 0;
        for (u32 v = 0; v < 500; ++v) acc += classify(next() + v);
        for (int i = 0; i < 8; ++i) {
            recs[i].id = next();
            for (int k = 0; k < 6; ++k) recs[i].small[k] = (signed char)(next() & 0xFF);
            recs[i].value = (int)next() - 0x7FFFFF;
            for (int k = 0; k < 9; ++k) recs[i].name[k] = (unsigned char)('a' + (next() % 26));
        }
        struct record copy[8];
        for (int i = 0; i < 8; ++i) copy[7 - i] = recs[i];
        int sum = 0;
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 6; ++k) sum += copy[i].small[k] * (k + 1);
            sum += copy[i].value / (i + 3) + copy[i].value % (i + 5);
            /* Signed division truncates toward zero: an id of 15 gives -2. */
            sum ^= (int)copy[i].id / -7;
        }
        u32 q = 0;
        /* v starts at 1 because both divisors would be zero at 0. */
        for (u32 v = 1; v < 200; ++v) q += 0xFFFFFFF0u / v + 0x12345678u % (v * 13);
        /* The last repetition alone writes results, so out needs room for 12 words however large
           REPEAT is. */
        if (rep == REPEAT - 1) {
            out[n++] = sorted;
            out[n++] = (u32)data[0];
            out[n++] = (u32)data[299];
            out[n++] = (u32)data[599];
            out[n++] = c1;
            out[n++] = c2;
            out[n++] = bytes[0] | (bytes[150] << 8) | (bytes[299] << 16);
            out[n++] = (u32)acc;
            out[n++] = (u32)sum;
            out[n++] = q;
            out[n++] = string_work();
            /* This hashes the raw bytes of the structs, padding included, so a change to the
               layout of record changes the word. */
            out[n++] = crc32((const unsigned char*)copy, sizeof copy);
        }
    }
    return n;
}
