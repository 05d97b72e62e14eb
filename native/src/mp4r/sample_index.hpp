// A track's samples as one flat list: where each lies in the file, its size,
// when it is shown and whether it is a key frame, built from the track's
// sample tables in the movie box.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mp4r/big_endian.hpp"

namespace mp4r {

struct IndexEntry {
    std::uint64_t offset = 0;  // absolute file offset of the first byte
    std::int64_t time_us = 0;  // presentation time, after the edit list's shift
    std::uint32_t size = 0;
    bool keyframe = false;
};

struct TrackIndex {
    std::vector<IndexEntry> entries;  // decode order
    std::uint64_t track = 0;          // the tkhd track_ID
    bool is_text = false;             // tx3g: samples carry a 16-bit length first
    // Text tracks only: each sample's duration in microseconds, from stts;
    // samples beyond the list have none.
    std::vector<std::uint64_t> durations_us;
};

// What the index of one track may hold. A file's counts are not trusted:
// samples of one fixed size beyond what the file's length can hold are not
// indexed, and a track with more samples than `max_entries` is refused.
struct IndexLimits {
    std::uint64_t max_entries = 0;
    std::optional<std::uint64_t> file_len;
};

// The samples of the stbl payload, or none when its tables cannot describe
// them (or the track is beyond the limits). `shift` is in media units.
std::optional<std::vector<IndexEntry>> build_sample_index(Bytes stbl, std::uint32_t media_timescale,
                                                          std::int64_t shift, const IndexLimits& limits);

// How many samples the index of these tables would hold (before any limit
// on entries), or none when the tables cannot describe the samples.
std::optional<std::uint64_t> sample_count(Bytes stbl, std::optional<std::uint64_t> file_len);

// The stts durations of the first `samples` samples, in microseconds.
std::vector<std::uint64_t> sample_durations_us(Bytes stbl, std::uint32_t media_timescale, std::size_t samples);

}  // namespace mp4r
