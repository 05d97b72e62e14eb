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
    // Each new request to the provider must be paid for by film read: a
    // few are free (the start, a moov at the end), then one per this many
    // bytes. Sample offsets that jump back and forth past that end the
    // stream with an error rather than asking the provider once per sample.
    static constexpr std::uint64_t kFreeReopens = 16;
    static constexpr std::uint64_t kReadPerReopen = media::PositionedReader::kMaxSkip;

    // Each track starts at the sample position of `starts` in its slot.
    Mp4Frames(std::vector<TrackIndex> selected, const std::vector<std::size_t>& starts,
              media::PositionedReader reader);
    // Text samples lose their 16-bit length prefix and carry their duration.
    // Fails with "sample offsets jump too often" once the reopens pass
    // their bound, and on every call after that.
    media::Result<std::optional<media::Frame>> next_frame() override;

private:
    // Queues `position` of the track in `slot` when it exists.
    void push(std::size_t slot, std::size_t position);

    // (offset, slot, sample position): the next sample of each track.
    using Pending = std::tuple<std::uint64_t, std::size_t, std::size_t>;
    std::vector<TrackIndex> selected_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> heap_;
    media::PositionedReader reader_;
    std::uint64_t reopens_ = 0;     // seeks that opened a new request
    std::uint64_t bytes_read_ = 0;  // sample bytes read
    bool scattered_ = false;        // the reopen bound was passed: only errors from now on
};

// Starts each selected track (by number) at its first sample from the start
// time on, where the start time is that of the video's last key frame at or
// before `start_seconds` (0 when there is none). Consumes the index.
std::unique_ptr<Mp4Frames> mp4_frames_at(Mp4Index index, double start_seconds,
                                         const std::vector<std::uint64_t>& selected);

}  // namespace mp4r
