// Movie fragments byte for byte, and the limits of their 32-bit fields.
#include <gtest/gtest.h>

#include <limits>

#include "box_bytes.hpp"
#include "mp4/box_writer.hpp"
#include "mp4/fragment.hpp"

using box_bytes::bytes;

namespace {

// Runs write_fragment and, when it fails, records the error message and returns an empty vector,
// so the caller's byte comparison fails without dereferencing an error result.
std::vector<std::uint8_t> fragment(std::uint32_t seq, const std::vector<mp4::FragmentTrack>& tracks) {
    auto r = mp4::write_fragment(seq, tracks);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::vector<std::uint8_t>{};
}

// Bytes count up from first and wrap through the 8-bit cast, so filled(8, 0x10) gives 0x10 to 0x17
// and any payload byte shows where it came from.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// Takes the first vector by value and appends to that copy, so nested calls build moof, the mdat
// header and the payload in order.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Traced: moof is 0x78 = 120 bytes, so the trun data offset 0x80 = 128 is 120 plus the 8-byte mdat
// header, counted from the start of moof as tfhd's default-base-is-moof flag says. The trun flags
// 0x000f01 ask for a data offset and all four per-sample fields, and version 1 makes the
// composition offset signed.
TEST(Fragment, OneVideoTrackByteForByte) {
    mp4::FragmentTrack video;
    video.track_id = 1;
    video.base_decode_time = 0x100000000ull;  // needs the 64-bit tfdt
    // Sample fields are duration, size, composition offset and key flag, as the expected trun rows
    // show: 3003 = 0xbbb, 1000 = 0x3e8, -1502 = 0xfffffa22.
    video.samples = {{3003, 1000, 0, true}, {3003, 200, -1502, false}};
    video.data = filled(1200, 7);
    auto got = fragment(7, {video});
    const auto moof = bytes(
        "00000078 'moof'"
        "  00000010 'mfhd' 00000000 00000007"
        "  00000060 'traf'"
        "    00000010 'tfhd' 00020000 00000001"              // default base is moof, track 1
        "    00000014 'tfdt' 01000000 0000000100000000"      // version 1
        "    00000034 'trun' 01000f01 00000002 00000080"     // 2 samples, data at 120 + 8
        "      00000bbb 000003e8 02000000 00000000"          // key frame
        "      00000bbb 000000c8 01010000 fffffa22");        // other frame, offset -1502
    // The mdat size 0x4b8 = 1208 is the 1200 payload bytes plus its own 8-byte header.
    EXPECT_EQ(got, concat(concat(moof, bytes("000004b8 'mdat'")), video.data));
}

// FragmentTrack's fields in order are samples, data, base decode time and track ID. Video brings 8
// payload bytes and audio brings 9, so mdat is 8 + 8 + 9 = 25 = 0x19.
TEST(Fragment, EachTrackPointsAtItsOwnBytes) {
    mp4::FragmentTrack video{{{3600, 5, 0, true}, {3600, 3, 3600, false}}, filled(8, 0x10), 9000, 1};
    mp4::FragmentTrack audio{{{1024, 4, 0, true}, {1024, 2, 0, true}, {1024, 3, 0, true}}, filled(9, 0x80), 48000, 2};
    auto got = fragment(1, {video, audio});
    auto moof = *box_bytes::find(got, "moof");
    auto offset_of = [&](int traf) {
        auto trun = *box_bytes::find(got, "moof/traf#" + std::to_string(traf) + "/trun");
        // The data offset sits at bytes 16 to 19 of trun: 8 of header, 4 of version and flags, and
        // 4 of sample count.
        return std::int32_t(trun[16] << 24 | trun[17] << 16 | trun[18] << 8 | trun[19]);
    };
    EXPECT_EQ(offset_of(0), std::int32_t(moof.size() + 8));
    EXPECT_EQ(offset_of(1), std::int32_t(moof.size() + 8 + video.data.size()));
    // The mdat holds the tracks' bytes in list order, and each offset finds them.
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + moof.size(), got.end()),
              concat(concat(bytes("00000019 'mdat'"), video.data), audio.data));
    // Indexing the whole output by the offset works because the fragment begins with moof, and the
    // first audio byte is 0x80 from filled.
    EXPECT_EQ(got[static_cast<std::size_t>(offset_of(1))], 0x80);
    EXPECT_EQ(*box_bytes::find(got, "moof/traf#1/tfhd"), bytes("00000010 'tfhd' 00020000 00000002"));
    // Audio's base decode time of 48000 is 0xbb80, and it is still written in the 64-bit form of
    // tfdt.
    EXPECT_EQ(*box_bytes::find(got, "moof/traf#1/tfdt"), bytes("00000014 'tfdt' 01000000 000000000000bb80"));
}

// With no tracks, moof holds only mfhd, 8 + 16 = 24 = 0x18 bytes, and mdat is a bare 8-byte
// header.
TEST(Fragment, WithoutTracks) {
    EXPECT_EQ(fragment(3, {}), bytes("00000018 'moof' 00000010 'mfhd' 00000000 00000003 00000008 'mdat'"));
}

// The third argument is taken as the moof size: the offset is 0x3f0 = 1008 = 1000 + 8, not the
// length of the moof actually built.
TEST(Fragment, WriteMoofTakesTheGivenSize) {
    mp4::FragmentTrack t{{{1, 1, 0, true}}, {0x55}, 0, 1};
    auto moof = mp4::write_moof({&t, 1}, 1, 1000).value();
    EXPECT_EQ(*box_bytes::find(moof, "moof/traf/trun"),
              bytes("00000024 'trun' 01000f01 00000001 000003f0 00000001 00000001 02000000 00000000"));
}

// trun_data_offset adds the moof size, 8 for the mdat header and the bytes of earlier tracks, and
// gives a value only when that sum fits a non-negative int32; 120 + 8 + (i32_max - 128) is exactly
// i32_max. box_size adds the 8-byte header and must fit a uint32.
TEST(Fragment, SizesThatDoNotFitAreRefused) {
    constexpr std::uint64_t i32_max = std::numeric_limits<std::int32_t>::max();
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    struct OffsetCase {
        std::uint64_t moof, before;
        std::optional<std::int32_t> want;
    } offsets[] = {
        {120, 0, 128},
        {120, i32_max - 128, std::int32_t(i32_max)},
        {120, i32_max - 127, std::nullopt},  // one byte more would wrap negative
        {120, u32_max, std::nullopt},
        {120, std::numeric_limits<std::uint64_t>::max(), std::nullopt},  // a sum that would wrap to small
        {i32_max, 0, std::nullopt},
    };
    for (const auto& c : offsets)
        EXPECT_EQ(mp4::trun_data_offset(c.moof, c.before), c.want) << c.moof << " + 8 + " << c.before;

    EXPECT_EQ(mp4::box_size(0), 8u);
    EXPECT_EQ(mp4::box_size(u32_max - 8), std::uint32_t(u32_max));
    EXPECT_EQ(mp4::box_size(u32_max - 7), std::nullopt);
    // Adding 8 to this value would wrap around to 4 in 64 bits, and it is still refused.
    EXPECT_EQ(mp4::box_size(std::numeric_limits<std::uint64_t>::max() - 3), std::nullopt);
}

// write_box puts an 8-byte size-and-type header before its parts, joined in order, so 2 + 1 bytes
// give size 0x0b = 11. write_full_box adds a version byte and 24-bit flags, giving 8 + 4 + 2 = 14
// = 0x0e.
TEST(BoxWriter, BoxesAndDescriptors) {
    EXPECT_EQ(mp4::write_box("free", {}).value(), bytes("00000008 'free'"));
    const auto a = bytes("0102"), b = bytes("03");
    EXPECT_EQ(mp4::write_box("abcd", {a, b}).value(), bytes("0000000b 'abcd' 010203"));
    EXPECT_EQ(mp4::write_full_box("abcd", 1, 0x0A0B0C, {a}).value(), bytes("0000000e 'abcd' 010a0b0c 0102"));
    // A descriptor is a tag byte followed by a four-byte size. Each size byte except the last
    // carries the 0x80 bit, even when the size is zero.
    EXPECT_EQ(mp4::write_descriptor(5, {}).value(), bytes("05 80808000"));
    // Sizes of 7 bits per byte, always four of them.
    struct Case {
        std::size_t n;
        const char* size;
    } sizes[] = {{0x7F, "8080807f"}, {0x80, "80808100"}, {0x3FFF, "8080ff7f"}, {0x200000, "81808000"}};
    for (const auto& c : sizes) {
        auto d = mp4::write_descriptor(4, std::vector<std::uint8_t>(c.n)).value();
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 5), concat(bytes("04"), bytes(c.size))) << c.n;
        // The total is one tag byte, four size bytes and the payload.
        EXPECT_EQ(d.size(), c.n + 5);
    }
}
