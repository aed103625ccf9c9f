// Everything written so far to a test's temporary stream, read from its start.
#pragma once

#include <cstdio>
#include <string>

namespace quarl::test {

inline std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

}  // namespace quarl::test
