/* Integer, memory, control and call work for the differential corpus:
   sorting, hashing, strings, lists, recursion, switches, calls through
   pointers and the library's division routines. Output goes through out(). */
void out(const void* data, int size);

/* Text gathers here, and `used` is both the fill count and the next free index. Nothing reaches
   out() until a flush, so output order is the order of the put calls. */
static char buffer[256];
static int used;

static void flush(void) {
    out(buffer, used);
    used = 0;
}
static void put_char(char c) {
    /* Flushing before the store keeps the index within 0 to 255; a buffer just filled waits for
       the next character or the final flush. */
    if (used == (int)sizeof buffer) flush();
    buffer[used++] = c;
}
static void put_str(const char* s) {
    while (*s) put_char(*s++);
}
static void put_hex(unsigned v) {
    for (int i = 28; i >= 0; i -= 4) put_char("0123456789abcdef"[(v >> i) & 15]);
    put_char(' ');
}
static void put_dec(int v) {
    char tmp[12];
    int n = 0;
    /* Negating as unsigned gives the lowest int its magnitude, 2147483648, with no signed
       overflow. */
    unsigned u = v < 0 ? -(unsigned)v : (unsigned)v;
    do {
        /* Digits come out lowest first, so they are stored and then sent backwards; do-while makes
           0 print one digit. */
        tmp[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) put_char('-');
    while (n) put_char(tmp[--n]);
    put_char(' ');
}

/* A fixed start makes the values repeat on each run. The arrays and the list draw from this one
   sequence, so an extra draw changes all later data. */
static unsigned seed = 12345;
static unsigned next_random(void) {
    seed = seed * 1103515245u + 12345u;
    /* The low bits of such a generator repeat soonest, so they are dropped. */
    return seed >> 7;
}

static void insertion_sort(int* a, int n) {
    for (int i = 1; i < n; ++i) {
        int v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

static void quick_sort(unsigned* a, int lo, int hi) {
    /* Both bounds are inclusive. The loop keeps the larger part and recursion takes the smaller,
       which holds the depth to about log2 of the length. */
    while (lo < hi) {
        unsigned p = a[(lo + hi) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < p) ++i;
            while (a[j] > p) --j;
            if (i <= j) {
                unsigned t = a[i];
                a[i] = a[j];
                a[j] = t;
                ++i;
                --j;
            }
        }
        if (j - lo < hi - i) {
            quick_sort(a, lo, j);
            lo = i;
        } else {
            quick_sort(a, i, hi);
            hi = j;
        }
    }
}

static unsigned fnv(const unsigned char* p, int n) {
    unsigned h = 2166136261u;
    while (n--) h = (h ^ *p++) * 16777619u;
    return h;
}

static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static const char* classify(int v) {
    /* Remainder 6 has no case and falls to "many", as do negative remainders. */
    switch (v % 7) {
    case 0: return "zero";
    case 1: return "one";
    case 2: return "two";
    case 3: return "three";
    case 4: return "four";
    case 5: return "five";
    default: return "many";
    }
}

struct node {
    int value;
    struct node* next;
};

static struct node pool[64];

static int op_add(int a, int b) { return a + b; }
static int op_sub(int a, int b) { return a - b; }
static int op_mul(int a, int b) { return a * b; }
static int op_div(int a, int b) { return b ? a / b : 0; }
static int op_mod(int a, int b) { return b ? a % b : 0; }
/* The order here sets the order of results, and the loop in test_main has the length 5 written
   out. */
static int (*const ops[])(int, int) = {op_add, op_sub, op_mul, op_div, op_mod};

static long long mul64(long long a, long long b) { return a * b; }
static unsigned long long div64(unsigned long long a, unsigned long long b) { return a / b; }

int test_main(void) {
    int small[16];
    /* The remainder is taken unsigned, so values run from -100 to 99. */
    for (int i = 0; i < 16; ++i) small[i] = (int)(next_random() % 200) - 100;
    insertion_sort(small, 16);
    for (int i = 0; i < 16; ++i) put_dec(small[i]);
    put_char('\n');

    static unsigned big[300];
    for (int i = 0; i < 300; ++i) big[i] = next_random();
    quick_sort(big, 0, 299);
    unsigned ok = 1;
    for (int i = 1; i < 300; ++i) ok &= big[i - 1] <= big[i];
    put_hex(ok);
    put_hex(fnv((const unsigned char*)big, sizeof big));
    put_char('\n');

    put_dec(fib(15));
    put_char('\n');

    for (int i = -3; i < 12; ++i) {
        put_str(classify(i < 0 ? -i : i));
        put_char(' ');
    }
    put_char('\n');

    struct node* head = 0;
    for (int i = 0; i < 64; ++i) {
        pool[i].value = (int)(next_random() % 1000);
        pool[i].next = head;
        head = &pool[i];
    }
    int sum = 0, count = 0;
    for (struct node* p = head; p; p = p->next)
        if (p->value & 1) sum += p->value, ++count;
    put_dec(sum);
    put_dec(count);
    put_char('\n');

    /* Division truncates toward zero: -100 and 7 give -14 and -2, 100 and -7 give -14 and 2. */
    static const int pairs[][2] = {{100, 7}, {-100, 7}, {100, -7}, {0x7fffffff, 3}, {-2147483647 - 1, 10}, {12345, 1}};
    for (unsigned k = 0; k < sizeof pairs / sizeof pairs[0]; ++k)
        for (unsigned o = 0; o < 5; ++o) put_dec(ops[o](pairs[k][0], pairs[k][1]));
    put_char('\n');
    put_hex((unsigned)0xffffffffu / 3u);
    /* Bits 20 to 51 of the product are printed, so both halves of the 64-bit result count. */
    put_hex((unsigned)(mul64(-123456789, 987654321) >> 20));
    put_hex((unsigned)div64(0xfedcba9876543210ull, 12345));
    put_char('\n');

    char text[64] = "the quick brown fox jumps over the lazy dog";
    int letters[26] = {0};
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z') letters[*p - 'a']++, *p = (char)(*p - 32);
    put_str(text);
    put_char('\n');
    for (int i = 0; i < 26; ++i) put_dec(letters[i]);
    put_char('\n');
    /* Sends what is still buffered; without it the tail of the output is lost. */
    flush();
    return 0;
}
