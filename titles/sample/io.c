/* Serial-port output and the little helpers a freestanding program needs. */
#include "sample.h"

void put_char(char c) {
    while (!(REG16(SCFSR2) & 0x60)) {}
    REG8(SCFTDR2) = (u8)c;
}

void put_str(const char* s) {
    while (*s) put_char(*s++);
}

void put_hex(u32 v, int digits) {
    for (int i = digits - 1; i >= 0; --i) put_char("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

/* Shift-and-subtract division. The test shifts a down because b << bit could overflow. For 13 / 3,
   bit 2 passes as 3 >= 3, leaving 13 - 12 = 1 and q = 4. A zero b gives 0xFFFFFFFF. */
u32 udiv(u32 a, u32 b) {
    u32 q = 0;
    for (int bit = 31; bit >= 0; --bit)
        if ((a >> bit) >= b) {
            a -= b << bit;
            q |= 1u << bit;
        }
    return q;
}

/* Digits are found lowest first and printed backwards; the do loop lets 0 print as one digit. */
void put_dec(u32 v) {
    char tmp[12];
    int n = 0;
    do {
        const u32 q = udiv(v, 10);
        tmp[n++] = (char)('0' + (v - q * 10));
        v = q;
    } while (v);
    while (n) put_char(tmp[--n]);
}

void put_line(const char* a, const char* b) {
    put_str("sample: ");
    put_str(a);
    put_str(b);
    put_char('\n');
}

/* Does not return, so callers carry on below a check as if it had passed. */
void fail(const char* step, const char* why) {
    put_str("sample: FAIL ");
    put_str(step);
    put_str(": ");
    put_str(why);
    put_char('\n');
    sample_debug_break();
    for (;;) {}
}

void mem_copy(void* dst, const void* src, u32 n) {
    u8* d = dst;
    const u8* s = src;
    while (n--) *d++ = *s++;
}

/* Returns 1 for equal, the reverse of memcmp's sense, and also when n is 0. */
int mem_equal(const void* a, const void* b, u32 n) {
    const u8* x = a;
    const u8* y = b;
    while (n--)
        if (*x++ != *y++) return 0;
    return 1;
}

void mem_set(void* dst, u8 v, u32 n) {
    u8* d = dst;
    while (n--) *d++ = v;
}

/* step_data compares this result with the RAM routine's, so the two must stay in step. */
u32 fnv1a(const void* data, u32 size) {
    const u8* p = data;
    u32 h = 0x811C9DC5u;
    while (size--) {
        h ^= *p++;
        h *= 0x01000193u;
    }
    return h;
}

/* The compiler may turn copies and fills into calls of these. */
void* memcpy(void* dst, const void* src, unsigned n) {
    mem_copy(dst, src, n);
    return dst;
}

void* memset(void* dst, int v, unsigned n) {
    mem_set(dst, (u8)v, n);
    return dst;
}
