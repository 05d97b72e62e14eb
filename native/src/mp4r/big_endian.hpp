// Big-endian numbers out of box payloads held in memory. Callers check that
// the bytes are there; these only assemble them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mp4r {

using Bytes = std::span<const std::uint8_t>;

inline std::uint16_t be16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>((unsigned(b[at]) << 8) | b[at + 1]);
}

inline std::uint32_t be32(Bytes b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

inline std::uint64_t be64(Bytes b, std::size_t at) { return (std::uint64_t(be32(b, at)) << 32) | be32(b, at + 4); }

// True when `len` bytes from `at` lie inside `b` (no overflow for any input).
inline bool holds(Bytes b, std::size_t at, std::size_t len) { return at <= b.size() && len <= b.size() - at; }

}  // namespace mp4r
