/* The little C library under the corpus programs: memory and string
   functions, a static heap, formatted output to file descriptor 1, number
   conversions and the "C" locale. Both runs of a program (under qemu-sh4 and
   translated) execute exactly this code, so it aims at being deterministic
   and plain rather than exact to the last digit of glibc. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

void corpus_write(const void* data, int size);
__attribute__((noreturn)) void corpus_exit(int status);

int errno;
/* Where a libm built against newlib's headers finds errno. */
int* __errno(void) { return &errno; }

/* ---- memory and strings ---- */

void* memcpy(void* dst, const void* src, size_t n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4) *(uint32_t*)d = *(const uint32_t*)s;
    }
    while (n--) *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    if (d == s || n == 0) return dst;
    if (d < s || d >= s + n) return memcpy(dst, src, n);
    while (n--) d[n] = s[n];
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    unsigned char* d = dst;
    if (((uintptr_t)d & 3) == 0) {
        uint32_t w = (unsigned char)c * 0x01010101u;
        for (; n >= 4; n -= 4, d += 4) *(uint32_t*)d = w;
    }
    while (n--) *d++ = (unsigned char)c;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    const unsigned char* p = s;
    for (; n; --n, ++p)
        if (*p == (unsigned char)c) return (void*)p;
    return NULL;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return (size_t)(p - s);
}

int strcmp(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return (unsigned char)*a - (unsigned char)*b;
        if (!*a) break;
    }
    return 0;
}

int strcoll(const char* a, const char* b) { return strcmp(a, b); }

char* strchr(const char* s, int c) {
    for (;; ++s) {
        if (*s == (char)c) return (char*)s;
        if (!*s) return NULL;
    }
}

char* strrchr(const char* s, int c) {
    const char* found = NULL;
    for (;; ++s) {
        if (*s == (char)c) found = s;
        if (!*s) return (char*)found;
    }
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++)) {}
    return dst;
}

char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

size_t strspn(const char* s, const char* accept) {
    size_t n = 0;
    while (s[n] && strchr(accept, s[n])) ++n;
    return n;
}

size_t strcspn(const char* s, const char* reject) {
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n])) ++n;
    return n;
}

char* strpbrk(const char* s, const char* accept) {
    s += strcspn(s, accept);
    return *s ? (char*)s : NULL;
}

char* strstr(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    for (; *haystack; ++haystack)
        if (strncmp(haystack, needle, n) == 0) return (char*)haystack;
    return n == 0 ? (char*)haystack : NULL;
}

char* strerror(int error) { return error ? (char*)"error" : (char*)"no error"; }

/* ---- character classes ---- */

int isdigit(int c) { return c >= '0' && c <= '9'; }
int islower(int c) { return c >= 'a' && c <= 'z'; }
int isupper(int c) { return c >= 'A' && c <= 'Z'; }
int isalpha(int c) { return islower(c) || isupper(c); }
int isalnum(int c) { return isalpha(c) || isdigit(c); }
int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int iscntrl(int c) { return (c >= 0 && c < 32) || c == 127; }
int isprint(int c) { return c >= 32 && c < 127; }
int isgraph(int c) { return c > 32 && c < 127; }
int ispunct(int c) { return isgraph(c) && !isalnum(c); }
int tolower(int c) { return isupper(c) ? c + 32 : c; }
int toupper(int c) { return islower(c) ? c - 32 : c; }

static char decimal_point[] = ".";
static struct lconv c_locale = {decimal_point};
struct lconv* localeconv(void) {
    return &c_locale;
}
char* setlocale(int category, const char* locale) {
    (void)category;
    (void)locale;
    return (char*)"C";
}

time_t time(time_t* t) {
    if (t) *t = 0;
    return 0;
}
clock_t clock(void) { return 0; }
char* getenv(const char* name) {
    (void)name;
    return NULL;
}
int system(const char* command) {
    (void)command;
    return -1;
}

/* ---- the heap: power-of-two classes carved from one static area ---- */

#define HEAP_SIZE (11u << 20)
#define MIN_CLASS 4 /* 16 bytes */
#define CLASSES 28
static unsigned char heap[HEAP_SIZE] __attribute__((aligned(8)));
static size_t heap_used;
static void* free_lists[CLASSES];

/* The 8-byte header before a block holds its class. */
static unsigned size_class(size_t size) {
    unsigned k = MIN_CLASS;
    while (((size_t)1 << k) < size + 8) ++k;
    return k;
}

void* malloc(size_t size) {
    unsigned k = size_class(size);
    if (k >= CLASSES) return NULL;
    unsigned char* block = free_lists[k];
    if (block) {
        free_lists[k] = *(void**)(block + 8);
    } else {
        size_t bytes = (size_t)1 << k;
        if (bytes > HEAP_SIZE - heap_used) return NULL;
        block = heap + heap_used;
        heap_used += bytes;
    }
    *(uint32_t*)block = k;
    return block + 8;
}

void free(void* p) {
    if (!p) return;
    unsigned char* block = (unsigned char*)p - 8;
    unsigned k = *(uint32_t*)block;
    *(void**)p = free_lists[k];
    free_lists[k] = block;
}

void* calloc(size_t count, size_t size) {
    if (size && count > (size_t)-1 / size) return NULL;
    void* p = malloc(count * size);
    if (p) memset(p, 0, count * size);
    return p;
}

void* realloc(void* p, size_t size) {
    if (!p) return malloc(size);
    unsigned k = *(uint32_t*)((unsigned char*)p - 8);
    size_t room = ((size_t)1 << k) - 8;
    if (size <= room && (k == MIN_CLASS || size > room / 2)) return p;
    void* q = malloc(size);
    if (!q) return NULL;
    memcpy(q, p, size < room ? size : room);
    free(p);
    return q;
}

/* ---- output ---- */

struct corpus_file {
    int fd;
};
static struct corpus_file files[3] = {{0}, {1}, {1}};
FILE* stdin = &files[0];
FILE* stdout = &files[1];
FILE* stderr = &files[2];

static char out_buf[4096];
static int out_len;

int fflush(FILE* f) {
    (void)f;
    if (out_len) corpus_write(out_buf, out_len);
    out_len = 0;
    return 0;
}

static void put_bytes(const char* s, size_t n) {
    while (n) {
        size_t room = sizeof out_buf - (size_t)out_len;
        size_t k = n < room ? n : room;
        memcpy(out_buf + out_len, s, k);
        out_len += (int)k;
        s += k;
        n -= k;
        if (out_len == (int)sizeof out_buf) fflush(stdout);
    }
}

void exit(int status) {
    fflush(stdout);
    corpus_exit(status);
}

void abort(void) {
    fflush(stdout);
    corpus_write("abort\n", 6);
    corpus_exit(134);
}

void corpus_assert_fail(const char* what, const char* file, int line) {
    fprintf(stderr, "assertion failed: %s (%s:%d)\n", what, file, line);
    abort();
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    if (f == stdin) return 0;
    put_bytes(data, size * count);
    return count;
}
int fputs(const char* s, FILE* f) { return fwrite(s, 1, strlen(s), f) ? 1 : EOF; }
int puts(const char* s) {
    fputs(s, stdout);
    return putchar('\n');
}
int fputc(int c, FILE* f) {
    char ch = (char)c;
    fwrite(&ch, 1, 1, f);
    return (unsigned char)c;
}
int putchar(int c) { return fputc(c, stdout); }

size_t fread(void* data, size_t size, size_t count, FILE* f) {
    (void)data, (void)size, (void)count, (void)f;
    return 0;
}
FILE* fopen(const char* path, const char* mode) {
    (void)path, (void)mode;
    errno = 2;
    return NULL;
}
FILE* freopen(const char* path, const char* mode, FILE* f) {
    (void)f;
    return fopen(path, mode);
}
int fclose(FILE* f) {
    (void)f;
    return 0;
}
int getc(FILE* f) {
    (void)f;
    return EOF;
}
int ungetc(int c, FILE* f) {
    (void)f;
    return c;
}
int feof(FILE* f) {
    (void)f;
    return 1;
}
int ferror(FILE* f) {
    (void)f;
    return 0;
}
void clearerr(FILE* f) { (void)f; }
char* fgets(char* buf, int size, FILE* f) {
    (void)buf, (void)size, (void)f;
    return NULL;
}

/* ---- formatting ---- */

struct sink {
    char* buf; /* NULL: straight to the output */
    size_t size;
    size_t len;
};

static void emit(struct sink* s, const char* p, size_t n) {
    if (!s->buf) {
        put_bytes(p, n);
    } else {
        for (size_t i = 0; i < n; ++i)
            if (s->len + i + 1 < s->size) s->buf[s->len + i] = p[i];
    }
    s->len += n;
}

static void pad(struct sink* s, char c, int n) {
    for (; n > 0; --n) emit(s, &c, 1);
}

static union {
    double d;
    uint64_t u;
} bits_of;

static uint64_t double_bits(double d) {
    bits_of.d = d;
    return bits_of.u;
}

/* 10^(2^k) for k = 0..8. */
static const double pow10_binary[] = {1e1, 1e2, 1e4, 1e8, 1e16, 1e32, 1e64, 1e128, 1e256};

static double scale10(double x, int e) {
    int neg = e < 0;
    unsigned n = neg ? (unsigned)-e : (unsigned)e;
    for (int k = 0; n && k < 9; ++k, n >>= 1)
        if (n & 1) x = neg ? x / pow10_binary[k] : x * pow10_binary[k];
    for (; n; --n) x = neg ? x / 1e256 : x * 1e256;
    return x;
}

/* Writes ndigits significant decimal digits of x > 0 (finite) into d and
   returns the decimal exponent of the first. */
static int decimal_digits(double x, int ndigits, char* d) {
    int e = 0;
    if (x < 1e-300) {
        x *= 1e300;
        e -= 300;
    }
    int guess = 0;
    for (double y = x; y >= 10.0 && guess < 400; y /= 10.0) ++guess;
    for (double y = x; y < 1.0 && guess > -400; y *= 10.0) --guess;
    x = scale10(x, -guess);
    e += guess;
    if (x >= 10.0) {
        x /= 10.0;
        ++e;
    } else if (x < 1.0) {
        x *= 10.0;
        --e;
    }
    for (int i = 0; i < ndigits; ++i) {
        int digit = (int)x;
        if (digit > 9) digit = 9;
        d[i] = (char)('0' + digit);
        x = (x - digit) * 10.0;
    }
    if (x >= 5.0) {
        int i = ndigits - 1;
        for (; i >= 0 && d[i] == '9'; --i) d[i] = '0';
        if (i >= 0) {
            ++d[i];
        } else {
            memmove(d + 1, d, (size_t)ndigits - 1);
            d[0] = '1';
            ++e;
        }
    }
    return e;
}

#define MAX_DIGITS 40

/* %a of a finite |x| with bits u into out, after the sign. */
static int format_hex_double(char* out, uint64_t u, int prec, int alt, int upper) {
    int n = 0;
    int exp = (int)(u >> 52);
    uint64_t frac = u & ((1ull << 52) - 1);
    int lead = exp != 0;
    if (u == 0) {
        exp = 0;
    } else {
        exp = exp ? exp - 1023 : -1022;
    }
    out[n++] = '0';
    out[n++] = upper ? 'X' : 'x';
    out[n++] = (char)('0' + lead);
    int digits = 13;
    while (prec < 0 && digits > 0 && ((frac >> (4 * (13 - digits))) & 15) == 0) --digits;
    if (prec >= 0 && prec < 13) digits = prec;
    if (digits || alt) out[n++] = '.';
    for (int i = 0; i < digits; ++i) {
        int h = (int)((frac >> (48 - 4 * i)) & 15);
        out[n++] = "0123456789abcdef0123456789ABCDEF"[h + (upper ? 16 : 0)];
    }
    n += sprintf(out + n, "%c%+d", upper ? 'P' : 'p', exp);
    return n;
}

/* %e, %f, %g, %a of one double into out (no padding); returns its length. */
static int format_double(char* out, double x, char conv, int prec, int alt, char sign) {
    int n = 0;
    uint64_t u = double_bits(x);
    int upper = conv == 'E' || conv == 'F' || conv == 'G' || conv == 'A';
    char lower_conv = (char)tolower(conv);
    if (u >> 63) {
        out[n++] = '-';
        u &= ~(1ull << 63);
        bits_of.u = u;
        x = bits_of.d;
    } else if (sign) {
        out[n++] = sign;
    }
    if ((u >> 52) == 0x7FF) {
        const char* t = (u << 12) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        memcpy(out + n, t, 3);
        return n + 3;
    }
    if (lower_conv == 'a') return n + format_hex_double(out + n, u, prec, alt, upper);
    if (prec < 0) prec = 6;
    char d[MAX_DIGITS + 2];
    int e = 0;
    int style = lower_conv;
    if (lower_conv == 'g') {
        int p = prec ? prec : 1;
        if (p > MAX_DIGITS) p = MAX_DIGITS;
        e = x == 0 ? 0 : decimal_digits(x, p, d);
        if (x == 0) memset(d, '0', (size_t)p);
        if (e < -4 || e >= p) {
            style = 'e';
            prec = p - 1;
        } else {
            style = 'f';
            prec = p - 1 - e;
        }
        if (!alt) {
            /* %g drops trailing zeros of the fraction. */
            int sig = p;
            while (sig > 1 && d[sig - 1] == '0') --sig;
            int keep = style == 'e' ? sig - 1 : sig - 1 - e;
            if (keep < prec) prec = keep < 0 ? 0 : keep;
        }
    }
    if (style == 'e') {
        int p = prec + 1 > MAX_DIGITS ? MAX_DIGITS : prec + 1;
        if (x == 0) {
            memset(d, '0', (size_t)p);
            e = 0;
        } else {
            e = decimal_digits(x, p, d);
        }
        out[n++] = d[0];
        if (prec || alt) out[n++] = '.';
        for (int i = 1; i <= prec; ++i) out[n++] = i < p ? d[i] : '0';
        n += sprintf(out + n, "%c%c%02d", upper ? 'E' : 'e', e < 0 ? '-' : '+', e < 0 ? -e : e);
        return n;
    }
    /* 'f': digits before the point, then prec after it. */
    if (x == 0) {
        e = 0;
        memset(d, '0', MAX_DIGITS);
    } else {
        int first = decimal_digits(x, 1, d);
        int total = first + 1 + prec;
        if (total <= 0) {
            /* Every digit shown is zero, maybe rounded up to the last one. */
            int carry = total == 0 && decimal_digits(x, 1, d) == first && d[0] >= '5';
            e = carry ? -prec : -prec - 1;
            memset(d, '0', MAX_DIGITS);
            if (carry) d[0] = '1';
        } else {
            if (total > MAX_DIGITS) total = MAX_DIGITS;
            e = decimal_digits(x, total, d);
            for (int i = total; i < MAX_DIGITS; ++i) d[i] = '0';
        }
    }
    if (e < 0) {
        out[n++] = '0';
    } else {
        for (int i = 0; i <= e; ++i) out[n++] = i < MAX_DIGITS ? d[i] : '0';
    }
    if (prec || alt) out[n++] = '.';
    for (int i = 1; i <= prec; ++i) {
        int k = e + i;
        out[n++] = k < 0 ? '0' : (k < MAX_DIGITS ? d[k] : '0');
    }
    return n;
}

/* The digits of v for %d, %u, %x, %X, %o or %p into out (at least 400
   bytes), at least prec of them; returns their count. */
static int format_integer(char* out, unsigned long long v, char conv, int prec, int alt) {
    unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : conv == 'o' ? 8 : 10;
    const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    if (prec > 300) prec = 300;
    char rev[330];
    int k = 0;
    while (v) {
        rev[k++] = digits[v % base];
        v /= base;
    }
    if (prec < 0 && k == 0) rev[k++] = '0';
    while (k < prec) rev[k++] = '0';
    if (alt && base == 8 && (k == 0 || rev[k - 1] != '0')) rev[k++] = '0';
    for (int i = 0; i < k; ++i) out[i] = rev[k - 1 - i];
    return k;
}

/* One conversion: f points just after its '%'. Returns the pointer to its
   last character, or NULL for a conversion it does not know. */
static const char* format_conversion(struct sink* s, const char* f, va_list* ap) {
    int left = 0, zero = 0, alt = 0;
    char sign = 0;
    for (;; ++f) {
        if (*f == '-')
            left = 1;
        else if (*f == '0')
            zero = 1;
        else if (*f == '+')
            sign = '+';
        else if (*f == ' ')
            sign = sign ? sign : ' ';
        else if (*f == '#')
            alt = 1;
        else
            break;
    }
    int width = 0;
    if (*f == '*') {
        width = va_arg(*ap, int);
        if (width < 0) left = 1, width = -width;
        ++f;
    } else {
        while (isdigit(*f)) width = width * 10 + (*f++ - '0');
    }
    int prec = -1;
    if (*f == '.') {
        ++f;
        prec = 0;
        if (*f == '*') {
            prec = va_arg(*ap, int);
            ++f;
        } else {
            while (isdigit(*f)) prec = prec * 10 + (*f++ - '0');
        }
    }
    int longs = 0;
    while (*f == 'l' || *f == 'h' || *f == 'z' || *f == 't' || *f == 'j' || *f == 'L') {
        if (*f == 'l') ++longs;
        if (*f == 'j') longs = 2;
        ++f;
    }
    char tmp[400];
    const char* body = tmp;
    int len = 0;
    char prefix[3] = {0};
    int prefix_len = 0;
    int numeric = 0;
    switch (*f) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'p': {
        unsigned long long v;
        int is_signed = *f == 'd' || *f == 'i';
        if (*f == 'p') {
            v = (uintptr_t)va_arg(*ap, void*);
            alt = 1;
        } else if (longs >= 2) {
            v = va_arg(*ap, unsigned long long);
        } else if (is_signed) {
            v = (unsigned long long)(long long)va_arg(*ap, long);
        } else {
            v = va_arg(*ap, unsigned long);
        }
        int neg = 0;
        if (is_signed && (long long)v < 0) {
            neg = 1;
            v = 0 - v;
        }
        len = format_integer(tmp, v, *f, prec, alt);
        if (neg)
            prefix[prefix_len++] = '-';
        else if (is_signed && sign)
            prefix[prefix_len++] = sign;
        if (alt && (*f == 'x' || *f == 'X' || *f == 'p')) {
            prefix[prefix_len++] = '0';
            prefix[prefix_len++] = *f == 'X' ? 'X' : 'x';
        }
        numeric = prec < 0;
        break;
    }
    case 'c':
        tmp[0] = (char)va_arg(*ap, int);
        len = 1;
        break;
    case 's':
        body = va_arg(*ap, const char*);
        if (!body) body = "(null)";
        len = (int)strlen(body);
        if (prec >= 0 && prec < len) len = prec;
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
        double v = va_arg(*ap, double);
        len = format_double(tmp, v, *f, prec, alt, sign);
        if (tmp[0] == '-' || tmp[0] == '+' || tmp[0] == ' ') {
            prefix[prefix_len++] = tmp[0];
            body = tmp + 1;
            --len;
        }
        numeric = isdigit((unsigned char)body[0]);
        break;
    }
    case '%':
        tmp[0] = '%';
        len = 1;
        break;
    default: return NULL;
    }
    int fill = width - len - prefix_len;
    if (!left && !(zero && numeric)) pad(s, ' ', fill);
    emit(s, prefix, (size_t)prefix_len);
    if (!left && zero && numeric) pad(s, '0', fill);
    emit(s, body, (size_t)len);
    if (left) pad(s, ' ', fill);
    return f;
}

static int format(struct sink* s, const char* f, va_list ap) {
    for (; *f; ++f) {
        if (*f != '%') {
            const char* run = f;
            while (f[1] && f[1] != '%') ++f;
            emit(s, run, (size_t)(f - run + 1));
            continue;
        }
        f = format_conversion(s, f + 1, &ap);
        if (!f) return -1;
    }
    return (int)s->len;
}

int vsnprintf(char* buf, size_t size, const char* f, va_list ap) {
    static char none[1];
    struct sink s = {size ? buf : none, size ? size : 1, 0};
    int n = format(&s, f, ap);
    s.buf[s.len < s.size ? s.len : s.size - 1] = 0;
    return n;
}

int snprintf(char* buf, size_t size, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, size, f, ap);
    va_end(ap);
    return n;
}

int sprintf(char* buf, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, (size_t)INT_MAX, f, ap);
    va_end(ap);
    return n;
}

int vfprintf(FILE* file, const char* f, va_list ap) {
    (void)file;
    struct sink s = {NULL, 0, 0};
    return format(&s, f, ap);
}

int fprintf(FILE* file, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = vfprintf(file, f, ap);
    va_end(ap);
    return n;
}

int printf(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = vfprintf(stdout, f, ap);
    va_end(ap);
    return n;
}

/* ---- number conversions ---- */

static int digit_value(int c) {
    if (isdigit(c)) return c - '0';
    if (islower(c)) return c - 'a' + 10;
    if (isupper(c)) return c - 'A' + 10;
    return 99;
}

unsigned long long strtoull(const char* s, char** end, int base) {
    const char* p = s;
    while (isspace((unsigned char)*p)) ++p;
    int neg = 0;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit_value((unsigned char)p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    unsigned long long v = 0;
    const char* first = p;
    for (; digit_value((unsigned char)*p) < base; ++p)
        v = v * (unsigned)base + (unsigned)digit_value((unsigned char)*p);
    if (end) *end = (char*)(p == first ? s : p);
    return neg ? 0 - v : v;
}

long long strtoll(const char* s, char** end, int base) { return (long long)strtoull(s, end, base); }
unsigned long strtoul(const char* s, char** end, int base) { return (unsigned long)strtoull(s, end, base); }
long strtol(const char* s, char** end, int base) { return (long)strtoull(s, end, base); }
int atoi(const char* s) { return (int)strtol(s, NULL, 10); }
int abs(int v) { return v < 0 ? -v : v; }
long labs(long v) { return v < 0 ? -v : v; }

static double scale2(double x, int e) {
    for (; e > 60; e -= 60) x *= 0x1p60;
    for (; e < -60; e += 60) x *= 0x1p-60;
    return e >= 0 ? x * (double)(1ull << e) : x / (double)(1ull << -e);
}

double strtod(const char* s, char** end) {
    const char* p = s;
    while (isspace((unsigned char)*p)) ++p;
    int neg = 0;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    double v = 0;
    const char* digits_start;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        digits_start = p;
        uint64_t mant = 0;
        int exp = 0, any = 0;
        for (; isxdigit((unsigned char)*p); ++p, any = 1) {
            if (mant >> 59)
                exp += 4;
            else
                mant = mant * 16 + (uint64_t)digit_value((unsigned char)*p);
        }
        if (*p == '.') {
            for (++p; isxdigit((unsigned char)*p); ++p, any = 1)
                if (!(mant >> 59)) mant = mant * 16 + (uint64_t)digit_value((unsigned char)*p), exp -= 4;
        }
        if (!any) {
            if (end) *end = (char*)s;
            return 0;
        }
        if (*p == 'p' || *p == 'P') {
            char* after;
            long e = strtol(p + 1, &after, 10);
            if (after != p + 1) {
                exp += (int)e;
                p = after;
            }
        }
        v = scale2((double)mant, exp);
    } else {
        digits_start = p;
        uint64_t mant = 0;
        int exp = 0, any = 0, sig = 0;
        for (; isdigit((unsigned char)*p); ++p, any = 1) {
            if (sig < 19) {
                mant = mant * 10 + (uint64_t)(*p - '0');
                if (mant) ++sig;
            } else {
                ++exp;
            }
        }
        if (*p == '.') {
            for (++p; isdigit((unsigned char)*p); ++p, any = 1) {
                if (sig < 19) {
                    mant = mant * 10 + (uint64_t)(*p - '0');
                    if (mant) ++sig;
                    --exp;
                }
            }
        }
        if (!any) {
            if (end) *end = (char*)s;
            return 0;
        }
        if (*p == 'e' || *p == 'E') {
            char* after;
            long e = strtol(p + 1, &after, 10);
            if (after != p + 1) {
                exp += (int)(e > 9999 ? 9999 : e < -9999 ? -9999 : e);
                p = after;
            }
        }
        v = scale10((double)mant, exp);
    }
    (void)digits_start;
    if (end) *end = (char*)p;
    return neg ? -v : v;
}

float strtof(const char* s, char** end) { return (float)strtod(s, end); }
