// Reading element values: unsigned numbers, floats, strings.
#pragma once

#include <cstdint>
#include <string>

#include "mkv/children.hpp"

namespace mkv {

// Big-endian over the first eight bytes; empty is 0.
std::uint64_t ebml_unsigned(ByteSpan body);
// An 8-byte double or a 4-byte single; any other length is 0.
double ebml_float(ByteSpan body);
// UTF-8 with every invalid sequence replaced by U+FFFD, trailing U+0000 removed.
std::string ebml_string(ByteSpan body);

}  // namespace mkv
