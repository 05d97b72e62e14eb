// Reading and writing bit fields, most significant bit of each byte first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mp4 {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes, std::uint64_t bit_position = 0)
        : bytes_(bytes), pos_(bit_position) {}

    // The next n bits (at most 32) as a number; none when they run past the
    // end, and the position then stands at the end.
    std::optional<std::uint32_t> read_bits(unsigned n);
    std::uint64_t position() const { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t pos_;
};

class BitWriter {
public:
    // Appends the low n bits (at most 32) of value, most significant first.
    void put_bits(std::uint32_t value, unsigned n);
    std::uint64_t bit_count() const { return bits_; }
    // The bytes written; a partly filled last byte has zeros after its bits.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t bits_ = 0;
};

}  // namespace mp4
