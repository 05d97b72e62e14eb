// A byte reader: read() fills the front of the buffer and returns how many
// bytes it placed; 0 means the end.
#pragma once

#include <cstddef>
#include <span>

#include "util/result.hpp"

namespace util {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual Result<std::size_t> read(std::span<char> out) = 0;
};

}  // namespace util
