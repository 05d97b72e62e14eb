// The frame source of an MP4 file: the samples of the selected tracks in the
// order in which they lie in the file, from the video key frame at or before
// a start time, so that the reader only moves forward through the media data.
#pragma once

#include <functional>
#include <memory>
#include <queue>
#include <tuple>
#include <vector>

#include "mp4r/open_mp4.hpp"

namespace mp4r {

class Mp4Frames final : public media::FrameSource {
public:
    // Each track starts at the sample position of `starts` in its slot.
    Mp4Frames(std::vector<TrackIndex> selected, const std::vector<std::size_t>& starts,
              media::PositionedReader reader);
    // Text samples lose their 16-bit length prefix and carry their duration.
    media::Result<std::optional<media::Frame>> next_frame() override;

private:
    // Queues `position` of the track in `slot` when it exists.
    void push(std::size_t slot, std::size_t position);

    // (offset, slot, sample position): the next sample of each track.
    using Pending = std::tuple<std::uint64_t, std::size_t, std::size_t>;
    std::vector<TrackIndex> selected_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> heap_;
    media::PositionedReader reader_;
};

// Starts each selected track (by number) at its first sample from the start
// time on, where the start time is that of the video's last key frame at or
// before `start_seconds` (0 when there is none). Consumes the index.
std::unique_ptr<Mp4Frames> mp4_frames_at(Mp4Index index, double start_seconds,
                                         const std::vector<std::uint64_t>& selected);

}  // namespace mp4r
