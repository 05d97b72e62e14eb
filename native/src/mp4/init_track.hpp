// One output track of the fragmented MP4: its codec with the codec's
// configuration bytes, and what the initialisation segment says about it.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "mp4/box_writer.hpp"

namespace mp4 {

struct H264 {
    Bytes avcc;  // AVCDecoderConfigurationRecord
};
struct Hevc {
    Bytes hvcc;  // HEVCDecoderConfigurationRecord
};
struct Aac {
    Bytes audio_specific_config;
};
struct Ac3 {
    std::array<std::uint8_t, 3> dac3{};  // the dac3 box's payload
};
struct Eac3 {
    Bytes dec3;  // the dec3 box's payload
};
struct Mp3 {};
struct Flac {
    Bytes streaminfo;  // the 34-byte STREAMINFO block
};

// The alternatives' order is the codec's tag: 0 H.264 ... 6 FLAC.
using TrackCodec = std::variant<H264, Hevc, Aac, Ac3, Eac3, Mp3, Flac>;

inline bool is_video(const TrackCodec& codec) {
    return std::holds_alternative<H264>(codec) || std::holds_alternative<Hevc>(codec);
}

struct InitTrack {
    TrackCodec codec;
    std::uint32_t track_id = 0;
    std::uint32_t timescale = 0;    // ticks per second of the track's fragment times
    std::uint32_t sample_rate = 0;  // audio, Hz; 0 for video
    std::uint16_t width = 0;        // video, pixels; 0 for audio
    std::uint16_t height = 0;
    std::uint16_t channels = 0;  // audio; 0 for video
};

}  // namespace mp4
