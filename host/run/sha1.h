// SHA-1 (FIPS 180-4) as 40 lower-case hexadecimal digits: the release check
// of a boot file read off the disc.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/types.h"

namespace quarl::host {

std::string sha1_hex(const u8* data, std::size_t size);

}  // namespace quarl::host
