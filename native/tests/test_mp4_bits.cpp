// Bit fields, most significant bit first, and what a read past the end leaves.
#include <gtest/gtest.h>

#include "mp4/bits.hpp"

TEST(BitReader, ReadsAcrossBytesAndStopsAtTheEnd) {
    const std::uint8_t data[] = {0b10110011, 0b01011100};
    mp4::BitReader r(data);
    EXPECT_EQ(r.read_bits(1), 1u);
    EXPECT_EQ(r.read_bits(3), 0b011u);
    EXPECT_EQ(r.read_bits(5), 0b00110u);  // four bits of the first byte, one of the second
    EXPECT_EQ(r.position(), 9u);
    EXPECT_EQ(r.read_bits(0), 0u);
    EXPECT_EQ(r.read_bits(5), 0b10111u);
    EXPECT_EQ(r.read_bits(3), std::nullopt);  // only two bits are left
    EXPECT_EQ(r.position(), 16u);             // after the bits that could be read
    EXPECT_EQ(r.read_bits(1), std::nullopt);

    mp4::BitReader from(data, 14);
    EXPECT_EQ(from.read_bits(2), 0u);
    mp4::BitReader past(data, 40);
    EXPECT_EQ(past.read_bits(1), std::nullopt);
    EXPECT_EQ(past.position(), 16u);
    mp4::BitReader empty({});
    EXPECT_EQ(empty.read_bits(1), std::nullopt);
    const std::uint8_t four[] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(mp4::BitReader(four).read_bits(32), 0xDEADBEEFu);
}

TEST(BitWriter, PacksFromTheTopBit) {
    mp4::BitWriter w;
    w.put_bits(0b101, 3);
    w.put_bits(0xFFFF0, 5);  // only the low 5 bits: 10000
    EXPECT_EQ(w.bytes(), (std::vector<std::uint8_t>{0b10110000}));
    w.put_bits(1, 1);
    EXPECT_EQ(w.bit_count(), 9u);
    EXPECT_EQ(w.bytes(), (std::vector<std::uint8_t>{0b10110000, 0b10000000}));
    w.put_bits(0x12345678, 32);
    EXPECT_EQ(w.bytes(), (std::vector<std::uint8_t>{0xB0, 0x89, 0x1A, 0x2B, 0x3C, 0x00}));
    mp4::BitWriter none;
    none.put_bits(7, 0);
    EXPECT_TRUE(none.bytes().empty());
}
