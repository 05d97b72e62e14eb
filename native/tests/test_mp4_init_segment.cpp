// The initialisation segment byte for byte: every field of every box is
// fixed, and the page's media source takes the bytes as they are.
#include <gtest/gtest.h>

#include "box_bytes.hpp"
#include "mp4/esds.hpp"
#include "mp4/init_segment.hpp"

using box_bytes::bytes;

namespace {

// These nine 32-bit values are spliced into the expected mvhd and into both tkhd boxes, so all
// three are checked against one matrix.
constexpr const char* kMatrix = "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000";

// A short avcC: version, High profile 0x64, compatibility 0, level 4.0, one
// (cut) SPS and one PPS.
const std::vector<std::uint8_t> kAvcc = bytes("01 64 00 28 ff e1 0004 67640028 01 0002 68ee");

// InitTrack's fields in order are codec, track ID, timescale, sample rate, width, height and
// channels. This is track 1 at 90 kHz, 1920 by 1080.
mp4::InitTrack video_track() {
    return {mp4::H264{kAvcc}, 1, 90000, 0, 1920, 1080, 0};
}

// Track 2 at 48 kHz with two channels. Passing an empty config drops the DecoderSpecificInfo from
// esds, as SampleEntryOfEveryCodec checks.
mp4::InitTrack aac_track(std::vector<std::uint8_t> config = {0x11, 0x90}) {
    return {mp4::Aac{std::move(config)}, 2, 48000, 48000, 0, 0, 2};
}

// On failure the message is recorded and an empty vector returned, so comparisons fail without
// dereferencing an error.
std::vector<std::uint8_t> init(std::vector<mp4::InitTrack> tracks) {
    auto r = mp4::write_init_segment(tracks);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::vector<std::uint8_t>{};
}

// Copies the bytes into a string so that a slice can be compared with a literal holding zero
// bytes.
std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace

// The sizes add up: moov is 0x41a = 1050 = 8 of header + mvhd 108 (0x6c) + video trak 445 (0x1bd)
// + audio trak 417 (0x1a1) + mvex 72 (0x48). Width and height are 16.16 fixed point, 0x0780 = 1920
// and 0x0438 = 1080. The next track ID is the largest ID, 2, plus 1.
TEST(InitSegment, VideoAndAacByteForByte) {
    const std::string m = kMatrix;
    const std::string want =
        "0000001c 'ftyp' 'iso5' 00000200 'iso5' 'iso6' 'mp41'"
        "0000041a 'moov'"
        "  0000006c 'mvhd' 00000000 00000000 00000000 000003e8 00000000"  // times 0, timescale 1000, duration 0
        "    00010000 0100 00000000000000000000 " + m +                     // rate, volume, reserved, matrix
        "    000000000000000000000000000000000000000000000000 00000003"   // pre-defined, next track ID 3
        "  000001bd 'trak'"
        "    0000005c 'tkhd' 00000003 00000000 00000000 00000001 00000000 00000000"  // flags 3, track 1
        "      0000000000000000 0000 0000 0000 0000 " + m + " 07800000 04380000"  // volume 0, 1920 x 1080
        "    00000159 'mdia'"
        "      00000020 'mdhd' 00000000 00000000 00000000 00015f90 00000000 55c4 0000"  // 90 kHz, "und"
        "      00000026 'hdlr' 00000000 00000000 'vide' 000000000000000000000000 'Video' 00"
        "      0000010b 'minf'"
        "        00000014 'vmhd' 00000001 0000000000000000"
        "        00000024 'dinf' 0000001c 'dref' 00000000 00000001 0000000c 'url ' 00000001"
        "        000000cb 'stbl'"
        "          0000007f 'stsd' 00000000 00000001"
        "            0000006f 'avc1' 000000000000 0001 00000000000000000000000000000000"
        "              0780 0438 00480000 00480000 00000000 0001"
        "              0000000000000000000000000000000000000000000000000000000000000000 0018 ffff"
        "              00000019 'avcC' 01 64 00 28 ff e1 0004 67640028 01 0002 68ee"
        "          00000010 'stts' 00000000 00000000"
        "          00000010 'stsc' 00000000 00000000"
        "          00000014 'stsz' 00000000 00000000 00000000"
        "          00000010 'stco' 00000000 00000000"
        "  000001a1 'trak'"
        "    0000005c 'tkhd' 00000003 00000000 00000000 00000002 00000000 00000000"  // track 2
        "      0000000000000000 0000 0000 0100 0000 " + m + " 00000000 00000000"  // volume 1.0, no size
        "    0000013d 'mdia'"
        "      00000020 'mdhd' 00000000 00000000 00000000 0000bb80 00000000 55c4 0000"  // 48 kHz
        "      00000026 'hdlr' 00000000 00000000 'soun' 000000000000000000000000 'Sound' 00"
        "      000000ef 'minf'"
        "        00000010 'smhd' 00000000 00000000"
        "        00000024 'dinf' 0000001c 'dref' 00000000 00000001 0000000c 'url ' 00000001"
        "        000000b3 'stbl'"
        "          00000067 'stsd' 00000000 00000001"
        "            00000057 'mp4a' 000000000000 0001 0000000000000000"
        "              0002 0010 0000 0000 bb800000"  // 2 channels, 16 bits, 48000 << 16
        "              00000033 'esds' 00000000"
        "                03 80808022 0002 00"                                // ES_Descriptor, ES_ID 2
        "                  04 80808014 40 15 000000 00000000 00000000"      // AAC, audio stream
        "                    05 80808002 1190"                              // AudioSpecificConfig
        "                  06 80808001 02"                                  // SLConfig: predefined
        "          00000010 'stts' 00000000 00000000"
        "          00000010 'stsc' 00000000 00000000"
        "          00000014 'stsz' 00000000 00000000 00000000"
        "          00000010 'stco' 00000000 00000000"
        "  00000048 'mvex'"
        "    00000020 'trex' 00000000 00000001 00000001 00000000 00000000 00000000"
        "    00000020 'trex' 00000000 00000002 00000001 00000000 00000000 00000000";
    auto got = init({video_track(), aac_track()});
    EXPECT_EQ(got, bytes(want));
    // 1078 is the 28 bytes of ftyp plus the 1050 bytes of moov.
    EXPECT_EQ(got.size(), 1078u);
}

TEST(InitSegment, PinnedSizesAndFields) {
    auto seg = init({video_track()});
    // 28 is the 8-byte header plus the major brand, the minor version and three compatible brands,
    // each 4 bytes.
    EXPECT_EQ(box_bytes::find(seg, "ftyp")->size(), 28u);
    auto mvhd = *box_bytes::find(seg, "moov/mvhd");
    ASSERT_EQ(mvhd.size(), 108u);
    // With the single track 1, the next track ID is 2.
    EXPECT_EQ(std::vector<std::uint8_t>(mvhd.end() - 4, mvhd.end()), bytes("00000002"));  // next track ID
    auto tkhd = *box_bytes::find(seg, "moov/trak/tkhd");
    ASSERT_EQ(tkhd.size(), 92u);
    EXPECT_EQ(std::vector<std::uint8_t>(tkhd.end() - 8, tkhd.end()), bytes("07800000 04380000"));
    // A "+N" step skips N bytes of fields before the children: stsd's version, flags and entry
    // count, and the avc1 fields before avcC. The size check below adds exactly these.
    auto avcc = *box_bytes::find(seg, "moov/trak/mdia/minf/stbl/stsd+8/avc1+78/avcC");
    EXPECT_EQ(std::vector<std::uint8_t>(avcc.begin() + 8, avcc.end()), kAvcc);
    // avc1 is its 8-byte header, 78 bytes of fields, avcC's 8-byte header and the configuration
    // unchanged.
    EXPECT_EQ(box_bytes::find(seg, "moov/trak/mdia/minf/stbl/stsd+8/avc1")->size(), 8u + 78u + 8u + kAvcc.size());

    // An empty list: mvhd with next track ID 1 and an empty mvex.
    auto empty = init({});
    // moov 0x7c = 124 is 8 of header + mvhd 108 + an empty mvex of 8. The mvhd is taken from the
    // output itself, so this pins what surrounds it, and its last four bytes are checked
    // separately.
    auto want = bytes("0000001c 'ftyp' 'iso5' 00000200 'iso5' 'iso6' 'mp41' 0000007c 'moov'");
    auto empty_mvhd = *box_bytes::find(empty, "moov/mvhd");
    want.insert(want.end(), empty_mvhd.begin(), empty_mvhd.end());
    for (auto b : bytes("00000008 'mvex'")) want.push_back(b);
    EXPECT_EQ(empty, want);
    // Bytes 104 to 107 of mvhd are the next track ID, which is 1 when there are no tracks.
    EXPECT_EQ(str(empty_mvhd).substr(104), std::string("\0\0\0\1", 4));
}

// The next track ID is the largest ID plus one in 32-bit arithmetic, not the last ID or the count:
// {7, 2} gives 8, and 0xFFFFFFFF wraps to 0.
TEST(InitSegment, NextTrackIdIsTheLargestPlusOneWrapping) {
    struct Case {
        std::vector<std::uint32_t> ids;
        std::uint32_t want;
    } cases[] = {{{1}, 2}, {{1, 2}, 3}, {{7, 2}, 8}, {{0x80000000u, 1}, 0x80000001u}, {{0xFFFFFFFFu}, 0}};
    for (const auto& c : cases) {
        std::vector<mp4::InitTrack> tracks;
        // MP3 needs no codec configuration, so only the IDs vary between cases.
        for (auto id : c.ids) tracks.push_back({mp4::Mp3{}, id, 44100, 44100, 0, 0, 2});
        auto mvhd = *box_bytes::find(init(tracks), "moov/mvhd");
        const std::uint32_t next = std::uint32_t(mvhd[104]) << 24 | mvhd[105] << 16 | mvhd[106] << 8 | mvhd[107];
        EXPECT_EQ(next, c.want) << c.ids.size() << " tracks, first " << c.ids[0];
    }
}

TEST(InitSegment, SampleEntryOfEveryCodec) {
    // The dfLa expectation below relies on this block being exactly 34 bytes, which the next line
    // checks.
    const auto streaminfo = bytes("1000 1000 00000e 001b4f 0ac44 2f0 0000 0000 00000000000000000000000000000000");
    ASSERT_EQ(streaminfo.size(), 34u);
    // These are the first 16 bytes of each audio sample entry: six reserved bytes, data reference
    // index 1 and eight reserved bytes. In each case they are followed by channels, sample size
    // 16, two zero fields and the 16.16 rate.
    const std::string audio_head = "000000000000 0001 0000000000000000";
    struct Case {
        const char* what;
        mp4::InitTrack track;
        std::string want;  // the stsd's one entry
    } cases[] = {
        {"HEVC", {mp4::Hevc{bytes("01 01 60000000 900000000000 3f f000fcfdf8f8000f 00")}, 1, 90000, 0, 640, 360, 0},
         "00000074 'hvc1' 000000000000 0001 00000000000000000000000000000000"
         " 0280 0168 00480000 00480000 00000000 0001"
         " 0000000000000000000000000000000000000000000000000000000000000000 0018 ffff"
         " 0000001e 'hvcC' 01 01 60000000 900000000000 3f f000fcfdf8f8000f 00"},
        {"AAC without configuration: no DecoderSpecificInfo", aac_track({}),
         "00000050 'mp4a' " + audio_head + " 0002 0010 0000 0000 bb800000"
         " 0000002c 'esds' 00000000 03 8080801b 0002 00 04 8080800d 40 15 000000 00000000 00000000 06 80808001 02"},
        {"AC-3 5.1", {mp4::Ac3{{0x10, 0x3d, 0xc0}}, 2, 48000, 48000, 0, 0, 6},
         "0000002f 'ac-3' " + audio_head + " 0006 0010 0000 0000 bb800000 0000000b 'dac3' 103dc0"},
        {"E-AC-3", {mp4::Eac3{bytes("0600200f00")}, 2, 48000, 48000, 0, 0, 6},
         "00000031 'ec-3' " + audio_head + " 0006 0010 0000 0000 bb800000 0000000d 'dec3' 0600200f00"},
        {"MP3: object type 0x6B, no DecoderSpecificInfo", {mp4::Mp3{}, 2, 44100, 44100, 0, 0, 2},
         "00000050 'mp4a' " + audio_head + " 0002 0010 0000 0000 ac440000"
         " 0000002c 'esds' 00000000 03 8080801b 0002 00 04 8080800d 6b 15 000000 00000000 00000000 06 80808001 02"},
        {"FLAC", {mp4::Flac{streaminfo}, 2, 44100, 44100, 0, 0, 2},
         "00000056 'fLaC' " + audio_head + " 0002 0010 0000 0000 ac440000"
         " 00000032 'dfLa' 00000000 80 000022 1000 1000 00000e 001b4f 0ac44 2f0 0000 0000"
         " 00000000000000000000000000000000"},
        {"96 kHz does not fit 16.16: rate field 0", {mp4::Aac{{0x10, 0x08}}, 2, 96000, 96000, 0, 0, 2},
         "00000057 'mp4a' " + audio_head + " 0002 0010 0000 0000 00000000"
         " 00000033 'esds' 00000000 03 80808022 0002 00 04 80808014 40 15 000000 00000000 00000000"
         " 05 80808002 1008 06 80808001 02"},
        {"65535 Hz still fits", {mp4::Aac{{0x10, 0x08}}, 2, 65535, 65535, 0, 0, 1},
         "00000057 'mp4a' " + audio_head + " 0001 0010 0000 0000 ffff0000"
         " 00000033 'esds' 00000000 03 80808022 0002 00 04 80808014 40 15 000000 00000000 00000000"
         " 05 80808002 1008 06 80808001 02"},
    };
    // Each case is written as a single-track segment, and only its sample entry is compared.
    for (const auto& c : cases) {
        auto seg = init({c.track});
        auto stsd = box_bytes::find(seg, "moov/trak/mdia/minf/stbl/stsd");
        ASSERT_TRUE(stsd) << c.what;
        // Skipping 16 bytes passes stsd's header, version, flags and entry count, leaving its one
        // entry.
        EXPECT_EQ(std::vector<std::uint8_t>(stsd->begin() + 16, stsd->end()), bytes(c.want)) << c.what;
        // The media timescale is the track's own, whatever the rate field says.
        auto mdhd = *box_bytes::find(seg, "moov/trak/mdia/mdhd");
        // mdhd's timescale follows its 8-byte header, 4 bytes of version and flags, and two 4-byte
        // times. For the 96 kHz case it is 96000 even though the entry's rate field is 0.
        const std::uint32_t timescale = std::uint32_t(mdhd[20]) << 24 | mdhd[21] << 16 | mdhd[22] << 8 | mdhd[23];
        EXPECT_EQ(timescale, c.track.timescale) << c.what;
    }
}

TEST(InitSegment, StblChildrenInOrder) {
    auto seg = init({video_track(), aac_track()});
    for (const char* trak : {"moov/trak#0/mdia/minf/stbl", "moov/trak#1/mdia/minf/stbl"}) {
        auto stbl = *box_bytes::find(seg, trak);
        std::string order;
        // Walks each stbl's children by their own size fields, starting at byte 8 past stbl's
        // header and stopping when fewer than 8 bytes remain. Each type is collected with a
        // trailing space.
        for (std::size_t pos = 8; pos + 8 <= stbl.size();) {
            const std::size_t size = std::size_t(stbl[pos]) << 24 | stbl[pos + 1] << 16 | stbl[pos + 2] << 8 | stbl[pos + 3];
            order += std::string(stbl.begin() + pos + 4, stbl.begin() + pos + 8) + " ";
            pos += size;
        }
        EXPECT_EQ(order, "stsd stts stsc stsz stco ") << trak;
    }
}

TEST(InitSegment, FlacBlockLengthIsWrittenInFull) {
    // A STREAMINFO longer than 255 bytes keeps its true 24-bit length
    // instead of the low byte alone, which would misplace every later byte.
    std::vector<std::uint8_t> block(300, 0xAB);
    auto seg = init({{mp4::Flac{block}, 2, 44100, 44100, 0, 0, 2}});
    auto dfla = *box_bytes::find(seg, "moov/trak/mdia/minf/stbl/stsd+8/fLaC+28/dfLa");
    // The box is 12 bytes of dfLa header, version and flags, then a 4-byte block header, then the
    // 300 bytes.
    ASSERT_EQ(dfla.size(), 12u + 4u + 300u);
    // The block header is 0x80 followed by 300 as 24 bits, 0x00012c.
    EXPECT_EQ(std::vector<std::uint8_t>(dfla.begin() + 12, dfla.begin() + 16), bytes("80 00012c"));

    // Too long for the field at all: an error, not a wrong length.
    auto r = mp4::write_init_segment(
        std::vector<mp4::InitTrack>{{mp4::Flac{std::vector<std::uint8_t>(0x1000000)}, 2, 44100, 44100, 0, 0, 2}});
    // 0x1000000 is one more than the largest 24-bit length, 0xFFFFFF, and the error message must
    // name STREAMINFO.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("STREAMINFO"), std::string::npos) << r.error().message;
}

// write_esds takes the ES_ID, the object type and the configuration. The ES_ID field keeps 16
// bits, so 0x12345 is written as 2345. Without a configuration the 05 descriptor is gone, and each
// enclosing size shrinks by its 7 bytes: 0x33 to 0x2c, 0x22 to 0x1b, 0x14 to 0x0d.
TEST(Esds, DecoderSpecificInfoOnlyWhenGiven) {
    EXPECT_EQ(mp4::write_esds(0x12345, 0x40, bytes("1190")).value(),
              bytes("00000033 'esds' 00000000 03 80808022 2345 00 04 80808014 40 15 000000 00000000 00000000"
                    " 05 80808002 1190 06 80808001 02"));
    EXPECT_EQ(mp4::write_esds(1, 0x6B, {}).value(),
              bytes("0000002c 'esds' 00000000 03 8080801b 0001 00 04 8080800d 6b 15 000000 00000000 00000000"
                    " 06 80808001 02"));
}

// trex boxes follow the list's order rather than track ID order, and an empty list gives no bytes.
TEST(InitSegment, TrexBoxesInListOrder) {
    std::vector<mp4::InitTrack> tracks = {aac_track(), video_track()};
    EXPECT_EQ(mp4::trex_boxes(tracks).value(),
              bytes("00000020 'trex' 00000000 00000002 00000001 00000000 00000000 00000000"
                    "00000020 'trex' 00000000 00000001 00000001 00000000 00000000 00000000"));
    EXPECT_TRUE(mp4::trex_boxes({}).value().empty());
}
