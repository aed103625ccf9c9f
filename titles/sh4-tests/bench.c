/* CPU-heavy integer work for the translator benchmark: sorting, hashing,
   string and list processing, repeated for a few seconds of guest time.
   The same source is built for the guest and for the host. */
void out(const void* data, int size);

/* Never reset between rounds, so the printed value depends on the order of every rnd call. */
static unsigned seed = 1;
static unsigned rnd(void) {
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

static void shell_sort(unsigned* a, int n) {
    /* For 2048 items the gaps halve from 1024 to 1; the last pass is a plain insertion sort, which
       guarantees full order. */
    for (int gap = n / 2; gap > 0; gap /= 2)
        for (int i = gap; i < n; ++i) {
            unsigned v = a[i];
            int j = i;
            /* Testing j >= gap first keeps a[j - gap] inside the array. */
            while (j >= gap && a[j - gap] > v) {
                a[j] = a[j - gap];
                j -= gap;
            }
            a[j] = v;
        }
}

static unsigned hash(const unsigned char* p, int n) {
    unsigned h = 5381;
    while (n--) h = ((h << 5) + h) ^ *p++;
    return h;
}

struct item {
    unsigned key;
    int next;
};

/* Chains of items by index, walked and partly relinked. */
static unsigned lists(struct item* pool, int n) {
    int heads[16];
    for (int k = 0; k < 16; ++k) heads[k] = -1;
    for (int i = 0; i < n; ++i) {
        /* The low bits of such a generator repeat with short periods, so the key comes from bits 8
           to 17. Its low four bits pick the chain: key 37 goes to chain 5. */
        pool[i].key = (rnd() >> 8) & 1023;
        pool[i].next = heads[pool[i].key & 15];
        heads[pool[i].key & 15] = i;
    }
    unsigned s = 0;
    for (int k = 0; k < 16; ++k) {
        int rev = -1;
        for (int p = heads[k]; p >= 0;) {
            /* Read before the link is reversed, or the rest of the chain would be lost. */
            int nx = pool[p].next;
            s = s * 31 + pool[p].key;
            pool[p].next = rev;
            rev = p;
            p = nx;
        }
        heads[k] = rev;
    }
    return s;
}

static int text_work(char* buf, int n) {
    /* Scales 16 bits to 0..25 without a division: 65535 * 26 >> 16 is 25, giving 'z'. */
    for (int i = 0; i < n; ++i) buf[i] = (char)('a' + (((rnd() >> 16) * 26) >> 16));
    int words = 0;
    for (int i = 0; i < n; ++i) {
        /* Counted before the case change, which would turn 'e' into 'E' and hide it. */
        if (buf[i] == 'e' || buf[i] == 't') ++words;
        if (buf[i] >= 'a' && buf[i] <= 'm') buf[i] = (char)(buf[i] - 32);
    }
    return words;
}

static unsigned data[2048];
static struct item pool[512];
static char text[4096];

int test_main(void) {
    unsigned acc = 0;
    for (int round = 0; round < 3000; ++round) {
        for (int i = 0; i < 2048; ++i) data[i] = rnd();
        shell_sort(data, 2048);
        acc += hash((const unsigned char*)data, sizeof data);
        acc += lists(pool, 512);
        acc += (unsigned)text_work(text, 4096);
        acc += hash((const unsigned char*)text, 4096) >> (round & 7);
    }
    char digits[9];
    for (int i = 0; i < 8; ++i) digits[i] = "0123456789abcdef"[(acc >> (28 - 4 * i)) & 15];
    digits[8] = '\n';
    out(digits, 9);
    return 0;
}
