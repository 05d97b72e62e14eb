// What a track's first sample entry (in stsd) says about its codec: the
// Matroska-style codec identifier, the codec configuration, picture size
// and sound fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mp4r/boxes.hpp"

namespace mp4r {

struct SampleEntryInfo {
    std::string codec_id;
    std::vector<std::uint8_t> codec_private;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    double sampling_frequency = 0;
    bool is_text = false;  // tx3g
};

// None when the entry lacks what its codec needs (the track is then left out).
std::optional<SampleEntryInfo> read_sample_entry(const Box& entry);

// The codec identifier for an mp4a entry's objectTypeIndication.
std::string mp4a_codec_id(std::uint8_t object_type);

}  // namespace mp4r
