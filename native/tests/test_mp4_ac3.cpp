// What the converter learns from AC-3 and E-AC-3 syncframes, against frames
// built field by field and against the boxes FFmpeg writes for its own.
#include <gtest/gtest.h>

#include "box_bytes.hpp"
#include "media_tools.hpp"
#include "mp4/ac3_syncframe.hpp"
#include "testutil.hpp"

using box_bytes::bytes;

namespace {

// An E-AC-3 syncframe header of `length` bytes (even, at least 8): stream
// type, frmsiz from the length, byte 4 as given.
std::vector<std::uint8_t> eac3_frame(std::size_t length, std::uint8_t byte4, unsigned stream_type = 0) {
    const std::size_t frmsiz = length / 2 - 1;
    std::vector<std::uint8_t> f(length, 0);
    f[0] = 0x0B;
    f[1] = 0x77;
    f[2] = static_cast<std::uint8_t>(stream_type << 6 | frmsiz >> 8);
    f[3] = static_cast<std::uint8_t>(frmsiz);
    f[4] = byte4;
    f[5] = 16 << 3;  // bsid 16
    return f;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(Ac3FrameSamples, CountsIndependentFrames) {
    const auto six = eac3_frame(8, 0x30);    // numblkscod 3: 6 blocks
    const auto one = eac3_frame(10, 0x00);   // 1 block
    const auto two = eac3_frame(8, 0x10);    // 2 blocks
    const auto three = eac3_frame(8, 0x20);  // 3 blocks
    const auto half_rate = eac3_frame(8, 0xC0);  // fscod 3: always 6 blocks
    const auto dependent = eac3_frame(8, 0x30, 1);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> buffer;
        std::uint32_t want;
    } cases[] = {
        {"three six-block frames", join({six, six, six}), 4608},
        {"one one-block frame", one, 256},
        {"two and three blocks", join({two, three}), 1280},
        {"fscod 3", join({half_rate, one}), 1792},
        {"a dependent substream adds nothing", join({six, dependent, six}), 3072},
        {"stream type 2 counts", join({eac3_frame(8, 0x30, 2)}), 1536},
        {"only dependent frames: nothing counted", dependent, 1536},
        {"no syncword", bytes("0102030405060708"), 1536},
        {"fewer than 6 bytes", bytes("0b77000330"), 1536},
        {"garbage after the frames stops the count", join({one, bytes("0000000000000000"), six}), 256},
        {"a cut last frame still counts", join({six, std::vector<std::uint8_t>(six.begin(), six.begin() + 6)}), 3072},
        {"a tail under 6 bytes is not looked at", join({one, bytes("0b7700")}), 256},
    };
    for (const auto& c : cases) EXPECT_EQ(mp4::ac3_frame_samples(c.buffer), c.want) << c.what;

    // Millions of 6-byte frames of 1536 samples: the count saturates
    // instead of wrapping to a small duration.
    std::vector<std::uint8_t> many;
    const auto tiny = bytes("0b77 0002 c0 00");
    for (int i = 0; i < 3'000'000; ++i) many.insert(many.end(), tiny.begin(), tiny.end());
    EXPECT_EQ(mp4::ac3_frame_samples(many), 0xFFFFFFFFu);
}

TEST(Dac3Payload, FieldsOfTheSyncframe) {
    // 48 kHz, frmsizecod 0x1E (512 kbit/s), bsid 8, bsmod 0, acmod 7 with
    // cmixlev and surmixlev before the LFE flag, which is on.
    auto c = mp4::dac3_payload(bytes("0b77 0000 1e 40 eb 00"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sample_rate, 48000u);
    EXPECT_EQ(c->channels, 6);
    EXPECT_EQ(std::vector<std::uint8_t>(c->dac3.begin(), c->dac3.end()), bytes("103de0"));

    EXPECT_EQ(mp4::dac3_payload(bytes("0b77 0000 5e 45 40 00"))->sample_rate, 44100u);
    EXPECT_EQ(mp4::dac3_payload(bytes("0b77 0000 5e 45 40 00"))->dac3[0] >> 6, 1);
    EXPECT_EQ(mp4::dac3_payload(bytes("0b77 0000 9e 40 40 00"))->sample_rate, 32000u);
    EXPECT_FALSE(mp4::dac3_payload(bytes("0b77 0000 de 40 eb 00")));  // fscod 3
    EXPECT_FALSE(mp4::dac3_payload(bytes("0b77 0000 1e 40 eb")));     // 7 bytes
    EXPECT_FALSE(mp4::dac3_payload(bytes("770b 0000 1e 40 eb 00")));  // no syncword
    EXPECT_FALSE(mp4::dac3_payload({}));
}

TEST(Dac3Payload, LfeFlagFollowsTheMixLevelsOfEachMode) {
    // The LFE bit's place in byte 6 per acmod, and the channels before it.
    const unsigned lfe_bit[8] = {3, 3, 5, 5, 5, 7, 5, 7};
    const unsigned channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    for (unsigned acmod = 0; acmod < 8; ++acmod) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> lfe_bit[acmod]);
        // Only the LFE bit set after acmod, then every other bit set but it.
        const std::uint8_t on = static_cast<std::uint8_t>(acmod << 5 | mask);
        const std::uint8_t off = static_cast<std::uint8_t>(acmod << 5 | (0x1F & ~mask));
        auto with = mp4::dac3_payload(std::vector<std::uint8_t>{0x0B, 0x77, 0, 0, 0x08, 0x40, on, 0});
        auto without = mp4::dac3_payload(std::vector<std::uint8_t>{0x0B, 0x77, 0, 0, 0x08, 0x40, off, 0});
        ASSERT_TRUE(with && without);
        EXPECT_EQ(with->channels, channels[acmod] + 1) << "acmod " << acmod;
        EXPECT_EQ(without->channels, channels[acmod]) << "acmod " << acmod;
        EXPECT_EQ(with->dac3[1] >> 3 & 7, acmod);
        EXPECT_EQ(with->dac3[1] >> 2 & 1, 1) << "acmod " << acmod;
        EXPECT_EQ(without->dac3[1] >> 2 & 1, 0) << "acmod " << acmod;
    }
}

TEST(Dec3Payload, FieldsOfTheSyncframe) {
    // 48 kHz, six blocks, 5.1 with LFE, frmsiz 767: 384 kbit/s.
    auto c = mp4::dec3_payload(bytes("0b77 02ff 3f 80 0000"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sample_rate, 48000u);
    EXPECT_EQ(c->samples_per_frame, 1536u);
    EXPECT_EQ(c->channels, 6);
    EXPECT_EQ(c->dec3, bytes("0c00200f00"));  // 384, fscod 0, bsid 16, acmod 7, LFE

    struct Case {
        const char* frame;
        std::uint32_t rate, samples_per_frame;
        std::uint16_t channels;
    } cases[] = {
        {"0b77 00ff 04 80 0000", 48000, 256, 2},   // one block, acmod 2, no LFE
        {"0b77 00ff 54 80 0000", 44100, 512, 2},   // two blocks
        {"0b77 00ff a2 80 0000", 32000, 768, 1},   // three blocks, mono
        {"0b77 00ff c5 80 0000", 24000, 1536, 3},  // fscod 3, fscod2 0: acmod 2 with LFE
        {"0b77 00ff d4 80 0000", 22050, 1536, 2},
        {"0b77 00ff e4 80 0000", 16000, 1536, 2},
    };
    for (const auto& k : cases) {
        auto got = mp4::dec3_payload(bytes(k.frame));
        ASSERT_TRUE(got) << k.frame;
        EXPECT_EQ(got->sample_rate, k.rate) << k.frame;
        EXPECT_EQ(got->samples_per_frame, k.samples_per_frame) << k.frame;
        EXPECT_EQ(got->channels, k.channels) << k.frame;
        EXPECT_EQ(got->dec3.size(), 5u);
        EXPECT_EQ(got->dec3[2] >> 6, bytes(k.frame)[4] >> 6) << "fscod as found, 3 included";
    }
    // 32 kHz, one block, the largest frame: 32000 * 2048 * 16 / 256 / 1000 = 4096.
    EXPECT_EQ(mp4::dec3_payload(bytes("0b77 07ff 80 80 0000"))->dec3[0], 4096 >> 5);

    EXPECT_FALSE(mp4::dec3_payload(bytes("0b77 02ff f4 80 0000")));  // fscod 3, fscod2 3
    EXPECT_FALSE(mp4::dec3_payload(bytes("0b77 02ff 3f 80 00")));    // 7 bytes
    EXPECT_FALSE(mp4::dec3_payload(bytes("0b78 02ff 3f 80 0000")));
}

// FFmpeg's encoders make the frames and its MP4 muxer the dac3 and dec3
// boxes from them; ours must agree with its boxes.
TEST(Ac3Syncframe, AgreesWithFfmpeg) {
    testutil::TempDir dir;
    struct Case {
        const char* codec;
        const char* layout;
        const char* entry;   // sample entry type in FFmpeg's MP4
        const char* config;  // its configuration box
        std::uint16_t channels;
    } cases[] = {
        {"ac3", "5.1(side)", "ac-3", "dac3", 6},
        {"ac3", "stereo", "ac-3", "dac3", 2},
        {"eac3", "5.1(side)", "ec-3", "dec3", 6},
        {"eac3", "mono", "ec-3", "dec3", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.layout);
        const auto raw = dir.path / (std::string(c.codec) + ".raw");
        const auto mp4 = dir.path / (std::string(c.codec) + ".mp4");
        // ffmpeg -f lavfi -i sine=...:duration=1 -af aformat=channel_layouts=... -c:a ac3|eac3 -f ac3|eac3 | -f mp4
        for (const auto& [out, format] : {std::pair{raw, std::string(c.codec)}, std::pair{mp4, std::string("mp4")}}) {
            ASSERT_EQ(media_tools::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                                           "-af", std::string("aformat=channel_layouts=") + c.layout, "-c:a", c.codec,
                                           "-f", format, out.string()}),
                      "");
        }
        const auto frames = media_tools::read_file(raw);
        auto box = box_bytes::find(media_tools::read_file(mp4),
                                   std::string("moov/trak/mdia/minf/stbl/stsd+8/") + c.entry + "+28/" + c.config);
        ASSERT_TRUE(box);
        const std::vector<std::uint8_t> theirs(box->begin() + 8, box->end());
        if (std::string(c.codec) == "ac3") {
            auto ours = mp4::dac3_payload(frames);
            ASSERT_TRUE(ours);
            EXPECT_EQ(std::vector<std::uint8_t>(ours->dac3.begin(), ours->dac3.end()), theirs);
            EXPECT_EQ(ours->channels, c.channels);
            EXPECT_EQ(ours->sample_rate, 48000u);
        } else {
            auto ours = mp4::dec3_payload(frames);
            ASSERT_TRUE(ours);
            EXPECT_EQ(ours->dec3, theirs);
            EXPECT_EQ(ours->channels, c.channels);
            EXPECT_EQ(ours->samples_per_frame, 1536u);
            // The whole file is a buffer of syncframes: its samples are
            // those of FFmpeg's packets.
            auto probe = media_tools::run("/usr/bin/ffprobe", {"-v", "error", "-count_packets", "-show_entries",
                                                               "stream=nb_read_packets", "-of", "csv=p=0", raw.string()});
            ASSERT_EQ(probe.status, 0) << probe.err;
            EXPECT_EQ(mp4::ac3_frame_samples(frames), std::stoul(probe.out) * 1536);
        }
    }
}
