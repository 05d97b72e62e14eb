// Building MP4 boxes byte by byte for the MP4 reader's tests: each helper
// appends big-endian fields, so a fixture reads like the box's layout.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace mp4build {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes u8(std::uint8_t v) { return {v}; }
inline Bytes u16(std::uint16_t v) { Bytes b; put(b, v, 2); return b; }
inline Bytes u32(std::uint32_t v) { Bytes b; put(b, v, 4); return b; }
inline Bytes u64(std::uint64_t v) { Bytes b; put(b, v, 8); return b; }
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A box with a 32-bit size.
inline Bytes box(std::string_view type, const Bytes& payload) {
    return cat({u32(static_cast<std::uint32_t>(8 + payload.size())), text(type), payload});
}
// A box with the 64-bit size form (size field 1).
inline Bytes box64(std::string_view type, const Bytes& payload) {
    return cat({u32(1), text(type), u64(16 + payload.size()), payload});
}
// Version and flags, then the payload.
inline Bytes full(std::uint8_t version, const Bytes& payload) { return cat({u8(version), zeros(3), payload}); }

// A table of 32-bit fields: version/flags, entry count, the fields.
inline Bytes table32(std::uint32_t count, std::initializer_list<std::uint32_t> fields) {
    Bytes b = cat({zeros(4), u32(count)});
    for (auto f : fields) put(b, f, 4);
    return b;
}

}  // namespace mp4build
