// Starting a Matroska film at a time when it has no cues: the Cluster for
// the time is found by bisecting byte offsets (resynchronising on the
// Cluster ID and reading its Timecode), and the frames before the last video
// key frame at or before the time are read but not handed on.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "media/model.hpp"
#include "media/positioned_reader.hpp"

namespace convert {

struct ClusterAt {
    std::uint64_t position = 0;  // of the Cluster's ID
    std::int64_t timecode = 0;   // ticks
};

// Bytes looked through for a Cluster from one probe offset.
inline constexpr std::uint64_t kClusterScanWindow = 1024 * 1024;

// The first Cluster that starts in [from, min(from + window, end)), checked
// by its structure (size, then Timecode, then a block or another child a
// Cluster begins with); none when there is none or reading fails.
std::optional<ClusterAt> cluster_from(media::PositionedReader& reader, std::uint64_t from, std::uint64_t end);

// A Cluster at or before `target` (ticks), as late as bisecting byte offsets
// between the first Cluster and `total` finds; the first Cluster when none
// is found.
std::uint64_t bisect_clusters(media::PositionedReader& reader, std::uint64_t first_cluster, std::uint64_t total,
                              std::int64_t target);

// Frames kept by preroll: those from the last video key frame at or before
// the target on, up to and including the first video key frame after it.
struct Preroll {
    std::deque<media::Frame> frames;
    bool found_key = false;  // a key frame at or before the target was seen
};

// Most bytes (each frame's record counted, see frame_cost) and most frames
// the preroll keeps; past either the frames go on from the key frame found
// so far.
inline constexpr std::uint64_t kMaxPrerollBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxPrerollFrames = 40'000;

util::Result<Preroll> preroll(media::FrameSource& frames, std::uint64_t video_track, std::int64_t target);

// Hands out buffered frames first, then those of the source behind them.
class ReplayFrames final : public media::FrameSource {
public:
    ReplayFrames(std::deque<media::Frame> ahead, std::unique_ptr<media::FrameSource> rest)
        : ahead_(std::move(ahead)), rest_(std::move(rest)) {}
    media::Result<std::optional<media::Frame>> next_frame() override;

private:
    std::deque<media::Frame> ahead_;
    std::unique_ptr<media::FrameSource> rest_;
};

}  // namespace convert
