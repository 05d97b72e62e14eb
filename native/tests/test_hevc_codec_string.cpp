// HEVC codec strings from decoder configuration records, against the
// RFC 6381 / ISO/IEC 14496-15 form worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "mp4/hevc_codec_string.hpp"

namespace {

// A record with the fields the string is made of; the rest of the record
// (from byte 13 on) does not matter and is left as FFmpeg writes it.
std::vector<std::uint8_t> hvcc(std::uint8_t profile_byte, std::vector<std::uint8_t> flags,
                               std::vector<std::uint8_t> constraints, std::uint8_t level) {
    std::vector<std::uint8_t> r = {0x01, profile_byte};
    r.insert(r.end(), flags.begin(), flags.end());            // bytes 2-5
    r.insert(r.end(), constraints.begin(), constraints.end());  // bytes 6-11
    r.push_back(level);                                        // byte 12
    r.insert(r.end(), {0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0x00, 0x00, 0x0f});
    return r;
}

}  // namespace

TEST(HevcCodecString, FromRecordFields) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> record;
        const char* want;
    } cases[] = {
        {"Main, level 3.1", hvcc(0x01, {0x60, 0, 0, 0}, {0x90, 0, 0, 0, 0, 0}, 93), "hvc1.1.6.L93.90"},
        // hevc.mkv of the test films as FFmpeg 5.1 writes its hvcC (libx265, Main, level 2.1).
        {"FFmpeg's record for the HEVC test film",
         {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f, 0xf0, 0x00, 0xfc, 0xfd, 0xf8,
          0xf8, 0x00, 0x00, 0x0f, 0x04},
         "hvc1.1.6.L63.90"},
        {"Main 10: flags 0x20000000 reversed are 4", hvcc(0x02, {0x20, 0, 0, 0}, {0x90, 0, 0, 0, 0, 0}, 120),
         "hvc1.2.4.L120.90"},
        {"no compatibility flags, no constraints", hvcc(0x01, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 90), "hvc1.1.0.L90"},
        {"profile space 2 and high tier", hvcc(0x80 | 0x20 | 0x04, {0x08, 0, 0, 0}, {0xb0, 0, 0, 0, 0, 0}, 153),
         "hvc1.B4.10.H153.b0"},
        {"profile space 1 and 3", hvcc(0x40 | 0x01, {0x40, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 30), "hvc1.A1.2.L30"},
        {"profile space 3", hvcc(0xC0 | 0x1F, {0, 0, 0, 0x01}, {0, 0, 0, 0, 0, 0}, 0), "hvc1.C31.80000000.L0"},
        {"zero constraint bytes before a later non-zero one", hvcc(0x01, {0x60, 0, 0, 0}, {0, 0, 0x10, 0, 0, 0}, 93),
         "hvc1.1.6.L93.0.0.10"},
        {"every constraint byte", hvcc(0x01, {0xff, 0xff, 0xff, 0xff}, {1, 2, 3, 4, 5, 0xff}, 255),
         "hvc1.1.ffffffff.L255.1.2.3.4.5.ff"},
        {"12 bytes", std::vector<std::uint8_t>(12, 0x11), "hvc1"},
        {"empty", {}, "hvc1"},
        {"13 bytes are enough", hvcc(0x01, {0x60, 0, 0, 0}, {0x90, 0, 0, 0, 0, 0}, 93), "hvc1.1.6.L93.90"},
    };
    cases[11].record.resize(13);
    for (const auto& c : cases) EXPECT_EQ(mp4::hevc_codec_string(c.record), c.want) << c.what;
}
