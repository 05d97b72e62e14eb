// Building small Matroska byte fixtures by hand: elements with their IDs as
// the Matroska format writes them and sizes in their shortest form.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace ebml {

using Bytes = std::string;

inline Bytes id_bytes(std::uint32_t id) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift || !out.empty()) out += static_cast<char>((id >> shift) & 0xFF);
    return out;
}

// The shortest size VINT that is not all ones.
inline Bytes size_bytes(std::uint64_t n) {
    int len = 1;
    while (len < 8 && n >= (std::uint64_t{1} << (7 * len)) - 1) ++len;
    Bytes out;
    for (int i = len - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out[0] = static_cast<char>(out[0] | (0x80 >> (len - 1)));
    return out;
}

constexpr char kUnknownSize = static_cast<char>(0xFF);

inline Bytes el(std::uint32_t id, const Bytes& body) { return id_bytes(id) + size_bytes(body.size()) + body; }
// An element of unknown size: its body runs on to whatever follows.
inline Bytes open_el(std::uint32_t id) { return id_bytes(id) + Bytes(1, kUnknownSize); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out += p;
    return out;
}

inline Bytes be(std::uint64_t v, int len) {
    Bytes out;
    for (int i = len - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

inline Bytes uint_el(std::uint32_t id, std::uint64_t v) {
    int len = 1;
    while (len < 8 && (v >> (8 * len))) ++len;
    return el(id, be(v, len));
}

inline Bytes float_el(std::uint32_t id, double v) { return el(id, be(std::bit_cast<std::uint64_t>(v), 8)); }

// A SimpleBlock body: 1-byte track number, timecode offset, flags, data.
inline Bytes block_body(int track, std::int16_t offset, std::uint8_t flags, const Bytes& data) {
    return Bytes(1, static_cast<char>(0x80 | track)) + be(static_cast<std::uint16_t>(offset), 2) +
           Bytes(1, static_cast<char>(flags)) + data;
}

// The EBML header and a Segment of known size around `body`.
inline Bytes file(const Bytes& segment_body) {
    return el(0x1A45DFA3, el(0x4282, "matroska")) + el(0x18538067, segment_body);
}

}  // namespace ebml
