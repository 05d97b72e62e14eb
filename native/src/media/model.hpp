// The records that both container readers produce and the converter
// consumes: tracks, what opening a file reports, frames and cue points, and
// the one interface that yields frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace media {

// Every failure of the readers is a util::Error: their own have the kind
// InvalidData and a fixed message; a Source's failures pass through as they
// are; data that ends inside an exact read is UnexpectedEof.
using util::Error;
using util::ErrorKind;
using util::Result;

using Bytes = std::vector<std::uint8_t>;

inline Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }
// The data ended inside a read that needs an exact number of bytes.
inline Error unexpected_eof() { return Error(ErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Matroska TrackType values, which MP4 tracks are mapped to as well.
constexpr std::uint64_t kTrackVideo = 1;
constexpr std::uint64_t kTrackAudio = 2;
constexpr std::uint64_t kTrackSubtitle = 17;

// One track of a source file, in Matroska terms whichever container it
// comes from. The defaults are those of a Matroska TrackEntry that lacks the
// element; the MP4 reader sets every field itself.
struct Track {
    std::string codec_id;      // Matroska CodecID notation: "V_MPEG4/ISO/AVC", "A_AAC", ...
    Bytes codec_private;       // codec configuration
    std::string language = "eng";
    std::string name;
    Bytes strip_prefix;        // header-stripping bytes put back in front of every frame
    std::uint64_t number = 0;  // frames and cues name their track by it
    std::uint64_t track_type = 0;        // kTrackVideo, kTrackAudio, kTrackSubtitle; others pass through
    std::uint64_t default_duration = 0;  // nanoseconds per frame, 0 when unknown
    double sampling_frequency = 0;       // Hz; 0 for non-audio
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    std::uint32_t channels = 0;
    bool flag_default = true;
    bool flag_forced = false;
    // Compressed by a content encoding other than header stripping; the
    // converter refuses such tracks.
    bool compressed = false;
};

// What opening a source reports.
struct ContainerInfo {
    std::optional<double> duration;              // seconds, only when the file states a positive one
    std::optional<std::uint64_t> cues_position;  // absolute offset of the Matroska Cues element
    std::vector<Track> tracks;                   // in file order
    std::uint64_t tick_ns = 1'000'000;           // nanoseconds per Frame/CueEntry tick; never 0 (MP4: 1000)
    std::uint64_t segment_start = 0;             // Matroska: first byte of the Segment's data
    std::uint64_t first_cluster = 0;             // Matroska: first byte of the first Cluster's ID
};

// One demultiplexed frame.
struct Frame {
    std::optional<std::uint64_t> duration;  // ticks; only from a Matroska BlockGroup's BlockDuration
    Bytes data;                             // with the track's strip_prefix already put back
    std::uint64_t track = 0;                // the track's number
    std::int64_t timestamp = 0;             // presentation time in ticks; not monotonic (file order)
    bool keyframe = false;
};

// One Matroska cue point.
struct CueEntry {
    std::int64_t time = 0;       // ticks; the unsigned CueTime stored as is
    std::uint64_t position = 0;  // absolute offset of the Cluster that holds the cue
};

// Yields a container's frames in file order.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next frame, none at the end of the stream, or an error.
    virtual Result<std::optional<Frame>> next_frame() = 0;
};

}  // namespace media
