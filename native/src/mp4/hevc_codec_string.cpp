/*
 * Formats an HEVC decoder configuration record as an hvc1 codec string: profile space letter and
 * profile, compatibility flags reversed in hex, tier and level, then the non-zero-ended run of
 * constraint bytes. Hex fields are written in lowercase without leading zeros.
 */
#include "mp4/hevc_codec_string.hpp"

namespace mp4 {

namespace {
// Writes digits low first into buf and then emits them reversed. Zero still gives one digit.
void append_hex_lower(std::string& out, std::uint32_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
}
}  // namespace

std::string hevc_codec_string(std::span<const std::uint8_t> hvcc) {
    // Byte 12 holds the level, so a record must have at least 13 bytes.
    if (hvcc.size() <= 12) return "hvc1";
    const std::uint8_t b1 = hvcc[1];
    static constexpr const char* spaces[] = {"", "A", "B", "C"};
    const char* space = spaces[b1 >> 6];
    const char tier = (b1 & 0x20) ? 'H' : 'L';
    const unsigned profile_idc = b1 & 0x1F;
    const std::uint32_t flags = (std::uint32_t(hvcc[2]) << 24) | (std::uint32_t(hvcc[3]) << 16) |
                                (std::uint32_t(hvcc[4]) << 8) | std::uint32_t(hvcc[5]);
    // The string shows the flags in reverse bit order. For example, 0x60000000 becomes 6.
    std::uint32_t reversed = 0;
    for (int i = 0; i < 32; ++i)
        if (flags & (1u << i)) reversed |= 1u << (31 - i);

    std::string out = "hvc1.";
    out += space;
    out += std::to_string(profile_idc);
    out += '.';
    append_hex_lower(out, reversed);
    out += '.';
    out += tier;
    out += std::to_string(hvcc[12]);
    // Constraint bytes up to the last non-zero one; trailing zeros are left out.
    int last = -1;
    for (int i = 6; i <= 11; ++i)
        if (hvcc[i] != 0) last = i;
    for (int i = 6; i <= last; ++i) {
        out += '.';
        append_hex_lower(out, hvcc[i]);
    }
    return out;
}

}  // namespace mp4
