// Track entries: one media::Track per TrackEntry, with the Matroska
// defaults and the content compression of each track.
#pragma once

#include <vector>

#include "media/model.hpp"
#include "mkv/children.hpp"

namespace mkv {

// More TrackEntries than this in one Tracks element are passed over: each
// takes far more memory than the few bytes of an empty entry in the file.
constexpr std::size_t kMaxTracks = 1024;

// Header stripping puts a codec's few fixed bytes (a sync word, a start
// code) back in front of every frame; a longer prefix would multiply the
// film's size, so a track that asks for one is refused as compressed.
constexpr std::size_t kMaxStripPrefix = 64;

// One Track from a TrackEntry body; never fails.
media::Track parse_track_entry(ByteSpan body);
// The tracks of a Tracks body in order; never fails.
std::vector<media::Track> collect_track_entries(ByteSpan body);

}  // namespace mkv
