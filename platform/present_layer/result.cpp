/*
 * Formats a failed call as one line of text, its code in hexadecimal.
 */
#include "platform/present_layer/result.h"

#include <cstdio>

namespace quarl::platform::present {

std::string failure_text(const char* what, Result r) {
    char text[256];
    // Going through u32 first keeps a 64-bit long from sign-extending a negative code to sixteen
    // digits.
    std::snprintf(text, sizeof text, "%s failed (0x%08lx)", what, static_cast<unsigned long>(static_cast<u32>(r)));
    return text;
}

}  // namespace quarl::platform::present
