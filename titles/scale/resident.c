/* The resident part of the title-sized program: installs the vector-area
   handlers and the RAM routine, then copies each image in turn to the
   overlay both are linked for, runs it and prints its checksum. */
typedef unsigned int u32;

void out(const void* data, int size);

extern const u32 image1_blob[], image1_blob_end[], image2_blob[], image2_blob_end[];
extern const u32 vector_source[], vector_source_end[], ram_source[], ram_source_end[];

#define OVERLAY ((volatile u32*)0x0C400000u)

static void copy(volatile u32* to, const u32* from, const u32* end) {
    while (from < end) *to++ = *from++;
}

static void print_hex(const char* label, u32 v) {
    char buf[40];
    int n = 0;
    while (label[n]) {
        buf[n] = label[n];
        ++n;
    }
    buf[n++] = ' ';
    for (int k = 7; k >= 0; --k) buf[n++] = "0123456789abcdef"[(v >> (4 * k)) & 15u];
    buf[n++] = '\n';
    out(buf, n);
}

/* Reached from the vector-area handler through resident_table. */
static u32 mix_a(u32 v, u32 d) { return (v ^ (v >> 7)) * 0x2545F491u + d; }
static u32 mix_b(u32 v, u32 d) { return (v << 3) - v + (d ^ 0x5bd1e995u); }
static u32 mix_c(u32 v, u32 d) { return ((v >> 11) | (v << 21)) ^ d; }
static u32 mix_d(u32 v, u32 d) { return v + d * 0x01000193u; }

u32 (*const resident_table[4])(u32, u32) = {mix_a, mix_b, mix_c, mix_d};

typedef u32 (*ImageMain)(u32 seed, u32 depth);

int test_main(void) {
    copy((volatile u32*)0x0C000100u, vector_source, vector_source_end);
    copy((volatile u32*)0x0C700000u, ram_source, ram_source_end);
    u32 sum = 0x2545F491u;
    const u32* begin[2] = {image1_blob, image2_blob};
    const u32* end[2] = {image1_blob_end, image2_blob_end};
    static const char* names[2] = {"image 1", "image 2"};
    for (int k = 0; k < 2; ++k) {
        copy(OVERLAY, begin[k], end[k]);
        const ImageMain entry = (ImageMain)OVERLAY[1];
        const u32 r = entry(sum, 2);
        print_hex(names[k], r);
        sum = sum * 31u + r;
    }
    print_hex("checksum", sum);
    return 0;
}
