/* Compresses and decompresses generated data with the bzip2 library at
   several block sizes and work factors, and prints the compressed sizes,
   checksums of the compressed streams and whether each round trip gave the
   input back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bzlib.h"

void bz_internal_error(int code) {
    printf("bzip2 internal error %d\n", code);
    exit(3);
}

static unsigned seed = 12345;
static unsigned next_random(void) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

static unsigned crc32(const unsigned char* p, unsigned n) {
    unsigned c = 0xFFFFFFFFu;
    for (unsigned i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

/* Text from a small vocabulary, a long run of one byte, noise, and a
   repeated short pattern: each exercises another part of the sorter. */
static unsigned make_input(unsigned char* p, unsigned size) {
    static const char* const words[] = {"the ",  "quick ", "brown ", "fox ",    "jumps ",   "over ",
                                        "lazy ", "dog ",   "and ",   "then ",   "sleeps, ", "again.\n",
                                        "a ",    "stone ", "river ", "bridge ", "under ",   "0123 "};
    unsigned n = 0;
    while (n < size / 2) {
        const char* w = words[next_random() % (sizeof words / sizeof words[0])];
        while (*w && n < size / 2) p[n++] = (unsigned char)*w++;
    }
    while (n < size / 2 + size / 8) p[n++] = 'z';
    while (n < size / 2 + size / 4) p[n++] = (unsigned char)next_random();
    while (n < size) {
        p[n] = (unsigned char)("abcab"[n % 5]);
        ++n;
    }
    return n;
}

int main(void) {
    enum { SIZE = 160000 };
    unsigned char* input = malloc(SIZE);
    unsigned char* packed = malloc(SIZE + SIZE / 100 + 600);
    unsigned char* unpacked = malloc(SIZE);
    if (!input || !packed || !unpacked) {
        printf("out of memory\n");
        return 2;
    }
    unsigned size = make_input(input, SIZE);
    printf("input %u bytes crc %08x\n", size, crc32(input, size));
    static const struct {
        int block;
        int work;
    } runs[] = {{1, 0}, {2, 30}, {1, 1}};
    int failures = 0;
    for (unsigned r = 0; r < sizeof runs / sizeof runs[0]; ++r) {
        unsigned packed_size = SIZE + SIZE / 100 + 600;
        int rc =
            BZ2_bzBuffToBuffCompress((char*)packed, &packed_size, (char*)input, size, runs[r].block, 0, runs[r].work);
        printf("compress block %d work %d: rc %d size %u crc %08x\n", runs[r].block, runs[r].work, rc, packed_size,
               crc32(packed, packed_size));
        for (int small = 0; small <= 1; ++small) {
            unsigned unpacked_size = SIZE;
            memset(unpacked, 0, SIZE);
            rc = BZ2_bzBuffToBuffDecompress((char*)unpacked, &unpacked_size, (char*)packed, packed_size, small, 0);
            int same = rc == BZ_OK && unpacked_size == size && memcmp(unpacked, input, size) == 0;
            printf("  decompress small %d: rc %d size %u %s\n", small, rc, unpacked_size, same ? "same" : "DIFFERENT");
            failures += !same;
        }
    }
    /* A damaged stream must be refused, not crash. */
    unsigned packed_size = SIZE + SIZE / 100 + 600;
    BZ2_bzBuffToBuffCompress((char*)packed, &packed_size, (char*)input, 4000, 1, 0, 0);
    packed[packed_size / 2] ^= 0x55;
    unsigned unpacked_size = SIZE;
    int rc = BZ2_bzBuffToBuffDecompress((char*)unpacked, &unpacked_size, (char*)packed, packed_size, 0, 0);
    printf("damaged stream: rc %d\n", rc);
    printf("%s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
