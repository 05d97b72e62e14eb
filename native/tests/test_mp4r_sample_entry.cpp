// Sample entries of the MP4 reader: codec identifiers and configurations,
// the esds descriptors, and channel counts from codec configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "mp4_build.hpp"
#include "mp4r/channel_count.hpp"
#include "mp4r/esds.hpp"
#include "mp4r/sample_entry.hpp"

using namespace mp4build;

namespace {

// A descriptor with its size in FFmpeg's four-byte form.
Bytes descriptor(std::uint8_t tag, const Bytes& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    return cat({u8(tag), u8(0x80 | ((n >> 21) & 0x7F)), u8(0x80 | ((n >> 14) & 0x7F)), u8(0x80 | ((n >> 7) & 0x7F)),
                u8(n & 0x7F), payload});
}

// An esds payload as FFmpeg writes it: ES_Descriptor, DecoderConfigDescriptor
// (object type, stream type 0x15, buffer size, bit rates), DecoderSpecificInfo,
// SLConfigDescriptor.
Bytes esds(std::uint8_t object_type, const Bytes& specific, std::uint8_t es_flags = 0, const Bytes& es_extra = {}) {
    Bytes config = cat({u8(object_type), u8(0x15), zeros(3), u32(128000), u32(128000)});
    if (!specific.empty()) config = cat({config, descriptor(5, specific)});
    return cat({zeros(4), descriptor(3, cat({u16(1), u8(es_flags), es_extra, descriptor(4, config),
                                             descriptor(6, u8(2))}))});
}

// A sound sample entry's payload: reserved and data reference index, then
// version, revision, vendor, channels, sample size, compression id, packet
// size and the 16.16 rate; `extra` is what a version 1 or 2 entry adds.
Bytes sound_entry(std::uint16_t version, std::uint16_t channels, std::uint32_t rate, const Bytes& extra,
                  const Bytes& children) {
    return cat({zeros(6), u16(1), u16(version), u16(0), u32(0), u16(channels), u16(16), u16(0), u16(0),
                u32(rate << 16), extra, children});
}

// A visual sample entry's payload with its picture size and child boxes.
Bytes visual_entry(std::uint16_t width, std::uint16_t height, const Bytes& children) {
    return cat({zeros(6), u16(1), zeros(16), u16(width), u16(height), zeros(50), children});
}

std::optional<mp4r::SampleEntryInfo> read(std::string_view type, const Bytes& payload) {
    mp4r::Box b;
    std::copy_n(type.data(), 4, b.type.data());
    b.payload = payload;
    return mp4r::read_sample_entry(b);
}

const Bytes kAsc51 = {0x11, 0xB0};      // AAC LC, 48 kHz, channel configuration 6
const Bytes kAscStereo = {0x12, 0x10};  // AAC LC, 44.1 kHz, 2 channels
const Bytes kDac351 = {0x10, 0x3D, 0xE0};  // 48 kHz, bsid 8, acmod 7 (3/2), LFE on

}  // namespace

TEST(Esds, ObjectTypeAndSpecificInfo) {
    // The results point into the payloads, which stay alive here.
    const Bytes stereo = esds(0x40, kAscStereo);
    auto info = mp4r::parse_esds(stereo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->object_type, 0x40);
    EXPECT_EQ(Bytes(info->specific_info.begin(), info->specific_info.end()), kAscStereo);

    // Optional ES fields: dependsOn_ES_ID, a 3-byte URL, OCR_ES_Id.
    const Bytes optional_fields = esds(0x40, kAsc51, 0xE0, cat({u16(9), u8(3), text("abc"), u16(7)}));
    info = mp4r::parse_esds(optional_fields);
    ASSERT_TRUE(info);
    EXPECT_EQ(Bytes(info->specific_info.begin(), info->specific_info.end()), kAsc51);

    // Short sizes work as well as FFmpeg's four-byte form; no DSI leaves it empty.
    const Bytes compact = cat({zeros(4), u8(3), u8(18), u16(1), u8(0), u8(4), u8(13), u8(0x6B), u8(0x15), zeros(11)});
    info = mp4r::parse_esds(compact);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->object_type, 0x6B);
    EXPECT_TRUE(info->specific_info.empty());
}

TEST(Esds, MalformedDescriptorsGiveNothing) {
    const Bytes good = esds(0x40, kAscStereo);
    struct Case {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"five bytes", zeros(5)},
        {"wrong first tag", cat({zeros(4), u8(4), u8(3), zeros(3)})},
        {"ES size of 2", cat({zeros(4), u8(3), u8(2), zeros(2)})},
        {"ES beyond the payload", cat({zeros(4), u8(3), u8(40), zeros(10)})},
        {"size bytes run out", cat({zeros(4), u8(3), u8(0x80)})},
        {"URL length beyond the descriptor", cat({zeros(4), u8(3), u8(3), u16(1), u8(0x40)})},
        {"one byte left after the ES fields", cat({zeros(4), u8(3), u8(4), u16(1), u8(0), u8(4)})},
        {"config size 0", cat({zeros(4), u8(3), u8(5), u16(1), u8(0), u8(4), u8(0)})},
        {"config beyond the ES descriptor", cat({zeros(4), u8(3), u8(6), u16(1), u8(0), u8(4), u8(5), u8(0x40)})},
        {"cut in half", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
    };
    for (const auto& c : cases) EXPECT_FALSE(mp4r::parse_esds(c.payload)) << c.what;

    // The fourth size byte ends the size whatever its top bit.
    const Bytes long_size = cat({u8(5), u8(0x80), u8(0x80), u8(0x80), u8(0x82), u16(0xABCD), u8(1)});
    auto d = mp4r::read_descriptor_header(long_size);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload.size(), 2u);
    EXPECT_EQ(d->rest.size(), 1u);
    // A DecoderSpecificInfo that runs past its config is ignored, the object type kept.
    const Bytes spill = cat({zeros(4), u8(3), u8(21), u16(1), u8(0), u8(4), u8(16), u8(0x40), u8(0x15), zeros(11),
                             u8(5), u8(9), u8(0x12)});
    auto info = mp4r::parse_esds(spill);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->specific_info.empty());
}

TEST(ChannelCount, FromCodecConfigurations) {
    EXPECT_EQ(mp4r::aac_config_channels(kAsc51), 6u);
    EXPECT_EQ(mp4r::aac_config_channels(kAscStereo), 2u);
    // Configuration 7 is 7.1: eight channels.
    EXPECT_EQ(mp4r::aac_config_channels(Bytes{0x11, 0xB8}), 8u);
    // Escaped object type (31, then 6 bits: 42) and escaped frequency (15, then 24 bits).
    EXPECT_EQ(mp4r::aac_config_channels(Bytes{0xF9, 0x46, 0x40}), 2u);
    EXPECT_EQ(mp4r::aac_config_channels(Bytes{0x17, 0x80, 0x5D, 0xC0, 0x30}), 6u);
    // Configuration 0 (a program config element decides), or too short: unknown.
    EXPECT_FALSE(mp4r::aac_config_channels(Bytes{0x11, 0x80}));
    EXPECT_FALSE(mp4r::aac_config_channels(Bytes{0x11}));
    EXPECT_FALSE(mp4r::aac_config_channels(Bytes{}));

    EXPECT_EQ(mp4r::dac3_channels(kDac351), 6u);
    EXPECT_EQ(mp4r::dac3_channels(Bytes{0x10, 0x10, 0x00}), 2u);  // acmod 2, no LFE
    EXPECT_FALSE(mp4r::dac3_channels(Bytes{0x10, 0x3D}));
    // E-AC-3: 5.1 alone, and 5.1 with a dependent substream adding Lrs/Rrs.
    EXPECT_EQ(mp4r::dec3_channels(Bytes{0x00, 0x00, 0x20, 0x0F, 0x00}), 6u);
    EXPECT_EQ(mp4r::dec3_channels(Bytes{0x00, 0x00, 0x20, 0x0F, 0x02, 0x80}), 8u);
    EXPECT_FALSE(mp4r::dec3_channels(Bytes{0x00, 0x00, 0x20, 0x0F, 0x02}));
}

TEST(ChannelCount, ParametricStereoDecodesToTwoChannels) {
    // HE-AAC v2 stores a mono core (channel configuration 1); parametric
    // stereo makes two channels of it. Fields: object type (5 bits),
    // frequency index (4), channel configuration (4), then as noted.
    const struct {
        const char* name;
        Bytes config;
        std::uint32_t channels;
    } cases[] = {
        // 29 (PS), 24 kHz, mono; extension 48 kHz, core 2 (LC), GA flags 000.
        {"object type 29", {0xEB, 0x09, 0x88, 0x00}, 2},
        // 29, 24 kHz, mono, and nothing more: the object type says it.
        {"object type 29 cut short", {0xEB, 0x08}, 2},
        // 29 over a stereo configuration stays two channels.
        {"object type 29 over stereo", {0xEB, 0x11, 0x88, 0x00}, 2},
        // 2 (LC), 24 kHz, mono, GA flags 000; sync 0x2B7, extension type 5
        // (SBR), SBR present 1, 48 kHz; sync 0x548, PS present 1.
        {"SBR extension with PS", {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x80}, 2},
        // The same with PS present 0, and without the 0x548 part: HE-AAC v1.
        {"SBR extension, PS flag 0", {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x00}, 1},
        {"SBR extension without PS", {0x13, 0x08, 0x56, 0xE5, 0x98}, 1},
        // 5 (SBR), 24 kHz, mono; 48 kHz, core 2, GA flags 000: HE-AAC v1...
        {"object type 5", {0x2B, 0x09, 0x88, 0x00}, 1},
        // ...and followed by sync 0x548 with PS present 1.
        {"object type 5 with PS", {0x2B, 0x09, 0x88, 0x54, 0x88}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(mp4r::aac_config_channels(c.config), c.channels) << c.name;

    // Through the sample entry, whose own field says 1.
    auto e = read("mp4a", sound_entry(0, 1, 48000, {}, box("esds", esds(0x40, Bytes{0xEB, 0x09, 0x88, 0x00}))));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->channels, 2u);
}

TEST(SampleEntry, SoundEntries) {
    // AAC 5.1 with the channel field at 2, as FFmpeg writes MP4: the AudioSpecificConfig counts.
    auto e = read("mp4a", sound_entry(0, 2, 48000, {}, box("esds", esds(0x40, kAsc51))));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "A_AAC");
    EXPECT_EQ(e->codec_private, kAsc51);
    EXPECT_EQ(e->channels, 6u);
    EXPECT_EQ(e->sampling_frequency, 48000.0);

    // QuickTime version 1: 16 more bytes, and the esds inside a wave box.
    const Bytes wave = box("wave", cat({box("frma", text("mp4a")), box("mp4a", zeros(4)),
                                        box("esds", esds(0x40, kAscStereo)), zeros(8)}));
    e = read("mp4a", sound_entry(1, 2, 44100, zeros(16), wave));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "A_AAC");
    EXPECT_EQ(e->codec_private, kAscStereo);
    // The same esds at offset 28 of a version 1 entry sits inside its extra fields: not found.
    EXPECT_FALSE(read("mp4a", sound_entry(1, 2, 44100, {}, box("esds", esds(0x40, kAscStereo)))));

    // QuickTime version 2: the 16.16 rate holds 1 and the channel field 3; the true values follow.
    const Bytes v2 = cat({u32(72), u64(std::bit_cast<std::uint64_t>(96000.0)), u32(6), u32(0x7F000000), u32(0),
                          u32(0), u32(0), u32(1024)});
    e = read("mp4a", sound_entry(2, 3, 1, v2, box("esds", esds(0x40, Bytes{0x10, 0x30}))));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sampling_frequency, 96000.0);
    // Channel configuration 6 of that config agrees with the version-2 field.
    EXPECT_EQ(e->channels, 6u);
    e = read("ac-3", sound_entry(2, 3, 1, v2, {}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->channels, 6u);
    EXPECT_EQ(e->sampling_frequency, 96000.0);

    // AC-3 and E-AC-3 count from dac3 and dec3.
    e = read("ac-3", sound_entry(0, 2, 48000, {}, box("dac3", kDac351)));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "A_AC3");
    EXPECT_TRUE(e->codec_private.empty());
    EXPECT_EQ(e->channels, 6u);
    e = read("ec-3", sound_entry(0, 2, 48000, {}, box("dec3", Bytes{0x00, 0x00, 0x20, 0x0F, 0x00})));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "A_EAC3");
    EXPECT_EQ(e->channels, 6u);
    // Without a configuration box the entry's field stands.
    EXPECT_EQ(read("ac-3", sound_entry(0, 2, 48000, {}, {}))->channels, 2u);

    // Object types other than AAC.
    e = read("mp4a", sound_entry(0, 2, 44100, {}, box("esds", esds(0x6B, {}))));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "A_MPEG/L3");
    e = read("mp4a", sound_entry(0, 2, 44100, {}, box("esds", esds(0xDD, kAscStereo))));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "A_MP4/0xdd");
    EXPECT_TRUE(e->codec_private.empty());
    EXPECT_EQ(mp4r::mp4a_codec_id(0x05), "A_MP4/0x5");

    // What leaves a sound track out.
    EXPECT_FALSE(read("mp4a", sound_entry(0, 2, 44100, {}, {})));                            // no esds
    EXPECT_FALSE(read("mp4a", sound_entry(0, 2, 44100, {}, box("esds", zeros(6)))));        // bad esds
    EXPECT_FALSE(read("ac-3", zeros(27)));                                                  // too short
    EXPECT_FALSE(read("ac-3", Bytes(sound_entry(2, 2, 48000, zeros(35), {}))));             // v2 short of 64
}

TEST(SampleEntry, PictureTextAndOthers) {
    const Bytes avcc = {0x01, 0x64, 0x00, 0x1E, 0xFF};
    auto e = read("avc1", visual_entry(640, 360, cat({box("colr", zeros(4)), box("avcC", avcc)})));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "V_MPEG4/ISO/AVC");
    EXPECT_EQ(e->codec_private, avcc);
    EXPECT_EQ(e->width, 640u);
    EXPECT_EQ(e->height, 360u);
    EXPECT_EQ(read("hev1", visual_entry(1920, 1080, box("hvcC", avcc)))->codec_id, "V_MPEGH/ISO/HEVC");
    EXPECT_EQ(read("hvc1", visual_entry(1920, 1080, box("hvcC", avcc)))->codec_id, "V_MPEGH/ISO/HEVC");
    EXPECT_FALSE(read("avc1", visual_entry(640, 360, box("hvcC", avcc))));  // no avcC
    EXPECT_FALSE(read("avc3", zeros(77)));

    e = read("tx3g", {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codec_id, "S_TEXT/TX3G");
    EXPECT_TRUE(e->is_text);
    EXPECT_EQ(read("Opus", {})->codec_id, "MP4/Opus");
    EXPECT_EQ(read("fLaC", {})->codec_id, "MP4/fLaC");
    EXPECT_EQ(read("a\xff\xfe" "b", {})->codec_id, "MP4/a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}
