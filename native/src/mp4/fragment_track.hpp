// One track's share of a movie fragment: its run of samples and their bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "mp4/box_writer.hpp"

namespace mp4 {

struct FragmentSample {
    std::uint32_t duration = 0;  // in the track's timescale
    std::uint32_t size = 0;      // bytes
    std::int32_t composition_offset = 0;  // presentation minus decoding time
    bool keyframe = false;
};

struct FragmentTrack {
    std::vector<FragmentSample> samples;  // decoding order
    Bytes data;                           // the samples' bytes, back to back
    std::uint64_t base_decode_time = 0;   // of the first sample
    std::uint32_t track_id = 0;
};

}  // namespace mp4
