// Element headers (ID and size) read from the stream.
#pragma once

#include <cstdint>
#include <optional>

#include "media/positioned_reader.hpp"

namespace mkv {

struct ElementHeader {
    std::uint32_t id = 0;
    std::optional<std::uint64_t> size;  // none: unknown (all value bits set)
};

// Reads one header a byte at a time; the reader stands just after it.
// Failures: "bad element id", "bad element size", and the end of the data.
media::Result<ElementHeader> read_element_header(media::PositionedReader& reader);

// The number of leading zero bits of a VINT's first byte plus one: the
// VINT's length in bytes (9 for a zero byte).
inline int vint_length(std::uint8_t first) {
    int n = 1;
    for (std::uint8_t mask = 0x80; mask && !(first & mask); mask >>= 1) ++n;
    return n;
}

// `offset` + `size` without wrapping: a damaged size moves to the end of the
// address range, where every read finds the end of the data.
inline std::uint64_t saturating_add(std::uint64_t offset, std::uint64_t size) {
    return size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
}

}  // namespace mkv
