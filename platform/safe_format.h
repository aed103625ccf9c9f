// Text building without the C library's formatter, for signal handlers
// (printf is not async-signal-safe) and for the one rendering of pointers
// the program prints: 16 upper-case hexadecimal digits, no prefix, so a
// null pointer reads 0000000000000000 rather than a library's own word.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/types.h"

namespace quarl::platform {

template <std::size_t N>
struct FixedText {
    char data[N] = {};
    std::size_t size = 0;

    void put(char c) {
        if (size + 1 < N) data[size++] = c;
        data[size] = 0;
    }
    FixedText& str(const char* s) {
        while (s && *s) put(*s++);
        return *this;
    }
    // At least width digits, zero-padded.
    FixedText& hex(u64 v, unsigned width = 1, bool upper = false) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char tmp[16];
        unsigned n = 0;
        do {
            tmp[n++] = digits[v & 15];
            v >>= 4;
        } while (v);
        while (n < width && n < 16) tmp[n++] = '0';
        while (n) put(tmp[--n]);
        return *this;
    }
    FixedText& dec(u64 v) {
        char tmp[20];
        unsigned n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) put(tmp[--n]);
        return *this;
    }
    FixedText& pointer(u64 v) { return hex(v, 16, true); }
    void clear() {
        size = 0;
        data[0] = 0;
    }
};

// The pointer rendering above into buf (at least 17 bytes); returns buf.
inline char* format_pointer(const void* p, char* buf) {
    FixedText<17> t;
    t.pointer(reinterpret_cast<u64>(p));
    std::memcpy(buf, t.data, 17);
    return buf;
}

}  // namespace quarl::platform
