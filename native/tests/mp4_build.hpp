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

namespace mp4build {

// Packed ISO 639-2 code of an mdhd ("eng" -> 0x15C7).
inline std::uint16_t language(std::string_view code) {
    return static_cast<std::uint16_t>(((code[0] - 0x60) << 10) | ((code[1] - 0x60) << 5) | (code[2] - 0x60));
}

inline Bytes mvhd(std::uint32_t timescale, std::uint32_t duration) {
    return box("mvhd", full(0, cat({u32(0), u32(0), u32(timescale), u32(duration), zeros(80)})));
}

// One trak: tkhd (version 0), mdia with mdhd, hdlr and minf/stbl holding
// stsd with `entry` (a whole sample entry box) and the sample `tables`.
struct TrakSpec {
    std::uint32_t id = 1;
    std::string handler = "vide";
    std::uint32_t timescale = 1000;
    std::uint16_t lang = 0x55C4;  // "und"
    Bytes entry;
    Bytes tables;
    Bytes edts;  // a whole edts box, or nothing
};

inline Bytes trak(const TrakSpec& s) {
    const Bytes tkhd = box("tkhd", full(0, cat({u32(0), u32(0), u32(s.id), zeros(68)})));
    const Bytes mdhd = box("mdhd", full(0, cat({u32(0), u32(0), u32(s.timescale), u32(0), u16(s.lang), u16(0)})));
    const Bytes hdlr = box("hdlr", full(0, cat({u32(0), text(s.handler), zeros(12), u8(0)})));
    const Bytes stsd = box("stsd", full(0, cat({u32(1), s.entry})));
    const Bytes minf = box("minf", box("stbl", cat({stsd, s.tables})));
    return box("trak", cat({tkhd, s.edts, box("mdia", cat({mdhd, hdlr, minf}))}));
}

// Sample tables of `count` samples of `size` bytes, all in one chunk at
// `offset`, each `delta` long; key frames as listed (none listed: all).
inline Bytes one_chunk_tables(std::uint32_t offset, std::uint32_t count, std::uint32_t size, std::uint32_t delta,
                              std::initializer_list<std::uint32_t> keys = {}) {
    Bytes t = cat({box("stts", table32(1, {count, delta})), box("stsc", table32(1, {1, count, 1})),
                   box("stsz", cat({zeros(4), u32(size), u32(count)})), box("stco", table32(1, {offset}))});
    if (keys.size()) t = cat({t, box("stss", table32(static_cast<std::uint32_t>(keys.size()), keys))});
    return t;
}

// Sample entries with just enough for the reader.
inline Bytes avc1_entry(std::uint16_t width = 640, std::uint16_t height = 360) {
    return box("avc1", cat({zeros(6), u16(1), zeros(16), u16(width), u16(height), zeros(50),
                            box("avcC", {0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE0, 0x00})}));
}
inline Bytes sound_entry_box(std::string_view type, const Bytes& children = {}, std::uint16_t channels = 2) {
    return box(type, cat({zeros(6), u16(1), u16(0), u16(0), u32(0), u16(channels), u16(16), u16(0), u16(0),
                          u32(48000u << 16), children}));
}
inline Bytes ac3_entry() { return sound_entry_box("ac-3", box("dac3", {0x10, 0x3D, 0xE0})); }
inline Bytes tx3g_entry() { return box("tx3g", zeros(38)); }

}  // namespace mp4build
