// The initialisation segment of the fragmented MP4: ftyp and a moov that
// describes the output tracks without samples, with mvex for fragments.
#pragma once

#include <span>

#include "mp4/init_track.hpp"

namespace mp4 {

// ftyp, then moov with mvhd, one trak per track in list order, and mvex.
// Fails only when a codec configuration is too large for its box.
util::Result<Bytes> write_init_segment(std::span<const InitTrack> tracks);

// One trex box per track, in list order: the fragments' defaults.
util::Result<Bytes> trex_boxes(std::span<const InitTrack> tracks);

}  // namespace mp4
