// Opening a remote MP4, M4V or QuickTime file: finding the movie box (moov)
// wherever it lies without reading the media data before it, and turning it
// into tracks and their sample indexes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ends.hpp"
#include "media/model.hpp"
#include "media/positioned_reader.hpp"
#include "mp4r/sample_index.hpp"

namespace mp4r {

// Samples indexed for one file at most, over all its tracks: the first video
// track is indexed first, then sound and text in file order, and a track
// whose samples would pass what is left is left out. 96 MB of index; a
// 6-hour film at 25 frames per second with three AAC tracks needs 3.6 million.
constexpr std::uint64_t kMaxIndexEntries = 4 * 1024 * 1024;

struct Mp4Index {
    media::ContainerInfo info;      // tick_ns 1000: times are microseconds
    std::string note;               // where the moov was and how long it took
    std::vector<TrackIndex> index;  // one per track of info.tracks, same order
    media::PositionedReader reader;  // standing after the moov
};

// Failures: the source's and the reader's, and "box to the end of an unknown
// size", "bad box size", "fragmented MP4", "no mvhd" (invalid data).
media::Result<Mp4Index> open_mp4(std::shared_ptr<ends::Source> source, media::SleepFn sleep = media::real_sleep());

}  // namespace mp4r
