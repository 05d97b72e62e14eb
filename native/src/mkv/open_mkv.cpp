/*
 * Scans a Matroska file from offset 0 up to its first Cluster to build the container info.
 * open_mkv checks and skips the EBML header, reads the Segment header, then walks the top-level
 * children in a loop. SeekHead, Info and Tracks are read whole and parsed into a shared Scan, Cues
 * is only located, and anything else is skipped. The Cluster ends the scan, returning the info
 * together with the reader standing after the Cluster header; an element of unknown size before
 * it, other than the Segment, is an error.
 */
#include "mkv/open_mkv.hpp"

#include <cmath>

#include "mkv/element_header.hpp"
#include "mkv/ids.hpp"
#include "mkv/track_entry.hpp"
#include "mkv/values.hpp"

namespace mkv {

namespace {

// State gathered across the top-level elements; the timecode scale starts at the Matroska default
// of 1,000,000 ns per tick.
struct Scan {
    media::ContainerInfo info;
    bool cues_set = false;
    std::uint64_t timecode_scale = 1'000'000;
    std::optional<double> duration_ticks;
};

// The Cues position from a SeekHead entry that names the Cues; a later one
// replaces an earlier one.
void read_seek_head(ByteSpan body, Scan& scan) {
    ChildWalker seeks(body);
    while (auto seek = seeks.next()) {
        if (seek->id != id::kSeek || seek->body.empty()) continue;
        std::uint64_t seek_id = 0;
        std::optional<std::uint64_t> position;
        ChildWalker fields(seek->body);
        while (auto f = fields.next()) {
            if (f->id == id::kSeekId) seek_id = ebml_unsigned(f->body);
            if (f->id == id::kSeekPosition) position = ebml_unsigned(f->body);
        }
        // SeekHead positions count from segment_start, the first byte after the Segment header.
        if (seek_id == id::kCues && position) {
            // Unsigned: a damaged position wraps instead of being undefined.
            scan.info.cues_position = scan.info.segment_start + *position;
            scan.cues_set = true;
        }
    }
}

void read_info(ByteSpan body, Scan& scan) {
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        if (c->id == id::kTimecodeScale) {
            std::uint64_t scale = ebml_unsigned(c->body);
            // A zero scale becomes 1, so a tick never maps to zero nanoseconds.
            scan.timecode_scale = scale == 0 ? 1 : scale;
        }
        if (c->id == id::kDuration) scan.duration_ticks = ebml_float(c->body);
    }
    scan.info.tick_ns = scan.timecode_scale;
}

// Seconds, when the file states a positive, finite duration.
std::optional<double> duration_seconds(const Scan& scan) {
    if (!scan.duration_ticks) return std::nullopt;
    // For example, 5000.0 ticks at a scale of 1,000,000 give 5000 * 1e6 / 1e9 = 5 seconds.
    double seconds = *scan.duration_ticks * static_cast<double>(scan.timecode_scale) / 1e9;
    // The negated comparison also rejects NaN.
    if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace

media::Result<MkvHeader> open_mkv(std::shared_ptr<ends::Source> source) {
    auto opened = media::PositionedReader::open(std::move(source), 0);
    if (!opened.ok()) return opened.error();
    media::PositionedReader reader = std::move(*opened);

    auto ebml = read_element_header(reader);
    if (!ebml.ok()) return ebml.error();
    if (ebml->id != id::kEbml) return media::invalid_data("not an MKV file");
    if (!ebml->size) return media::invalid_data("bad header");
    // The EBML header's body is only skipped, never examined.
    if (auto r = reader.seek(saturating_add(reader.position(), *ebml->size)); !r.ok()) return r.error();

    auto segment = read_element_header(reader);
    if (!segment.ok()) return segment.error();
    if (segment->id != id::kSegment) return media::invalid_data("no segment");

    Scan scan;
    // Later positions, such as the Cues position from the SeekHead and cue cluster positions, are
    // offsets from here. A Segment of unknown size is accepted.
    scan.info.segment_start = reader.position();
    for (;;) {
        std::uint64_t offset = reader.position();
        auto h = read_element_header(reader);
        if (!h.ok()) return h.error();
        switch (h->id) {
            case id::kSeekHead:
            case id::kInfo:
            case id::kTracks: {
                if (!h->size) return media::invalid_data("unknown size");
                auto body = reader.read_vec(*h->size);
                if (!body.ok()) return body.error();
                if (h->id == id::kSeekHead) read_seek_head(*body, scan);
                if (h->id == id::kInfo) read_info(*body, scan);
                if (h->id == id::kTracks) scan.info.tracks = collect_track_entries(*body);
                break;
            }
            case id::kCues:
                // The element's own offset is used only when no SeekHead entry named the Cues
                // first; a SeekHead read after this still replaces it.
                if (!scan.cues_set) scan.info.cues_position = offset;
                if (!h->size) return media::invalid_data("unknown size");
                if (auto r = reader.seek(saturating_add(reader.position(), *h->size)); !r.ok()) return r.error();
                scan.cues_set = true;
                break;
            case id::kCluster:
                scan.info.first_cluster = offset;
                // The duration is computed here, after every Info that comes before the first
                // Cluster.
                scan.info.duration = duration_seconds(scan);
                return MkvHeader{std::move(scan.info), std::move(reader)};
            default:
                if (!h->size) return media::invalid_data("unknown size");
                if (auto r = reader.seek(saturating_add(reader.position(), *h->size)); !r.ok()) return r.error();
                break;
        }
    }
}

}  // namespace mkv
