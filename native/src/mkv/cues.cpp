/*
 * Reads the Cues element at the container info's cues position into cue entries, each a time and
 * an absolute Cluster position. read_cues reads the whole Cues body at once and passes each
 * non-empty CuePoint to read_cue_point, which reads each CueTrackPositions through
 * read_track_positions. Damaged children only end a walk, so errors come only from opening or
 * reading the source. The list is stably sorted before it is returned.
 */
#include "mkv/cues.hpp"

#include <algorithm>

#include "media/positioned_reader.hpp"
#include "mkv/element_header.hpp"
#include "mkv/ids.hpp"
#include "mkv/values.hpp"

namespace mkv {

namespace {

// One CueTrackPositions: track stays 0 and position stays empty when their children are missing.
struct TrackPosition {
    std::uint64_t track = 0;
    std::optional<std::uint64_t> position;
};

TrackPosition read_track_positions(ByteSpan body) {
    TrackPosition p;
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        if (c->id == id::kCueTrack) p.track = ebml_unsigned(c->body);
        if (c->id == id::kCueClusterPosition) p.position = ebml_unsigned(c->body);
    }
    return p;
}

// Keeps the first CueTrackPositions that has a position unless a later one names `preferred`. For
// example, entries for tracks 2, 1, 3 with preferred 1 yield track 1's position; with preferred 5,
// track 2's stays. A later CueTime replaces an earlier one.
std::optional<media::CueEntry> read_cue_point(ByteSpan body, std::uint64_t segment_start, std::uint64_t preferred) {
    std::optional<std::uint64_t> time;
    std::optional<TrackPosition> choice;
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        if (c->id == id::kCueTime) time = ebml_unsigned(c->body);
        if (c->id != id::kCueTrackPositions) continue;
        TrackPosition p = read_track_positions(c->body);
        // A position already held is given up only for the preferred track.
        if (choice && choice->position && p.track != preferred) continue;
        choice = p;
    }
    // A cue point without a time or without any cluster position is dropped, not reported as an
    // error.
    if (!time || !choice || !choice->position) return std::nullopt;
    // Both as stored: CueTime of 2^63 and above reads as negative, and the
    // position wraps instead of being undefined.
    return media::CueEntry{static_cast<std::int64_t>(*time), segment_start + *choice->position};
}

}  // namespace

media::Result<std::vector<media::CueEntry>> read_cues(std::shared_ptr<ends::Source> source,
                                                      const media::ContainerInfo& info, std::uint64_t preferred) {
    std::vector<media::CueEntry> cues;
    if (!info.cues_position) return cues;
    auto opened = media::PositionedReader::open(std::move(source), *info.cues_position);
    if (!opened.ok()) return opened.error();
    auto h = read_element_header(*opened);
    if (!h.ok()) return h.error();
    // A wrong ID or an unknown size at the cues position gives an empty list rather than an error.
    if (h->id != id::kCues || !h->size) return cues;
    auto body = opened->read_vec(*h->size);
    if (!body.ok()) return body.error();

    ChildWalker walk(*body);
    while (auto c = walk.next()) {
        if (c->id != id::kCuePoint || c->body.empty()) continue;
        if (auto cue = read_cue_point(c->body, info.segment_start, preferred)) cues.push_back(*cue);
    }
    // Ordered by signed time, so a time that reads as negative sorts first; equal times fall back
    // to position.
    std::stable_sort(cues.begin(), cues.end(), [](const media::CueEntry& a, const media::CueEntry& b) {
        return a.time != b.time ? a.time < b.time : a.position < b.position;
    });
    return cues;
}

}  // namespace mkv
