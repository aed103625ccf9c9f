// Small string helpers shared with other blocks.
#pragma once

#include <cctype>
#include <string>

namespace quarl {

// Every byte passed through toupper in the default locale (ASCII letters
// only change).
inline std::string to_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace quarl
