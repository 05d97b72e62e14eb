/*
 * BitReader and BitWriter read and append bit fields most significant bit first. The reader keeps
 * a bit position that stops at the end on failure, and the writer appends a fresh zero byte at
 * each byte boundary.
 */
#include "mp4/bits.hpp"

namespace mp4 {

std::optional<std::uint32_t> BitReader::read_bits(unsigned n) {
    const std::uint64_t end = static_cast<std::uint64_t>(bytes_.size()) * 8;
    if (n > 32) n = 32;
    // A starting position already past the end also fails.
    if (pos_ > end || end - pos_ < n) {
        pos_ = end;
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) {
        const unsigned bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        value = (value << 1) | bit;
    }
    return value;
}

void BitWriter::put_bits(std::uint32_t value, unsigned n) {
    if (n > 32) n = 32;
    for (unsigned i = n; i-- > 0; ++bits_) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
    }
}

}  // namespace mp4
