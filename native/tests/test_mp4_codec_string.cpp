// Codec strings of the output tracks, as the converter sends them in X-Codecs.
#include <gtest/gtest.h>

#include "box_bytes.hpp"
#include "mp4/codec_string.hpp"

using box_bytes::bytes;

TEST(WriterCodecString, ByCodec) {
    struct Case {
        mp4::TrackCodec codec;
        const char* want;
    } cases[] = {
        {mp4::H264{bytes("01 64 00 28 ffe1")}, "avc1.640028"},
        {mp4::H264{bytes("01 4d 40 1f")}, "avc1.4d401f"},
        {mp4::H264{bytes("01 42 c0 0a")}, "avc1.42c00a"},
        {mp4::H264{bytes("01 4d 40")}, "avc1.640028"},  // too short for the level
        {mp4::H264{{}}, "avc1.640028"},
        {mp4::Hevc{bytes("01 01 60000000 900000000000 5d f000")}, "hvc1.1.6.L93.90"},
        {mp4::Hevc{bytes("01 01 60000000 9000000000")}, "hvc1"},
        {mp4::Aac{bytes("12 10")}, "mp4a.40.2"},
        {mp4::Aac{bytes("28 00")}, "mp4a.40.5"},   // object type 5, SBR
        {mp4::Aac{bytes("0a 10")}, "mp4a.40.1"},   // object type 1, Main
        {mp4::Aac{bytes("07 90")}, "mp4a.40.2"},   // object type 0 is no object: AAC-LC
        {mp4::Aac{bytes("f8 00")}, "mp4a.40.31"},  // the escape value, as it stands
        {mp4::Aac{{}}, "mp4a.40.2"},
        {mp4::Ac3{}, "ac-3"},
        {mp4::Eac3{}, "ec-3"},
        {mp4::Mp3{}, "mp4a.6B"},
        {mp4::Flac{}, "flac"},
    };
    for (const auto& c : cases) {
        mp4::InitTrack track{c.codec, 1, 90000, 0, 0, 0, 0};
        EXPECT_EQ(mp4::writer_codec_string(track), c.want) << c.want;
    }
}
