/*
 * Merges the sample indexes of the selected tracks into one stream ordered by file offset. A
 * min-heap holds the next sample of each track; next_frame pops the lowest offset, queues that
 * track's following sample, and reads the sample through the positioned reader. mp4_frames_at
 * picks each track's first sample from the video key frame that start_time finds.
 */
#include "mp4r/mp4_frames.hpp"

#include <algorithm>

#include "mp4r/edit_list.hpp"

namespace mp4r {

namespace {

// The time of the video's last key frame at or before `target`, else 0.
std::int64_t start_time(const Mp4Index& index, std::int64_t target) {
    // The video is the first track of video type in info, and its index is matched by track
    // number.
    auto video = std::find_if(index.info.tracks.begin(), index.info.tracks.end(),
                              [](const media::Track& t) { return t.track_type == media::kTrackVideo; });
    if (video == index.info.tracks.end()) return 0;
    auto ti = std::find_if(index.index.begin(), index.index.end(),
                           [&](const TrackIndex& i) { return i.track == video->number; });
    if (ti == index.index.end()) return 0;
    std::optional<std::int64_t> best;
    for (const auto& e : ti->entries)
        if (e.keyframe && e.time_us <= target && (!best || e.time_us > *best)) best = e.time_us;
    return best.value_or(0);
}

}  // namespace

Mp4Frames::Mp4Frames(std::vector<TrackIndex> selected, const std::vector<std::size_t>& starts,
                     media::PositionedReader reader)
    : selected_(std::move(selected)), reader_(std::move(reader)) {
    // Slots without a start position are never queued, so they give no frames.
    for (std::size_t slot = 0; slot < selected_.size() && slot < starts.size(); ++slot) push(slot, starts[slot]);
}

void Mp4Frames::push(std::size_t slot, std::size_t position) {
    // std::greater makes the heap a min-heap on offset, then on slot and position; a position past
    // the end ends that track.
    if (position < selected_[slot].entries.size()) heap_.emplace(selected_[slot].entries[position].offset, slot, position);
}

media::Result<std::optional<media::Frame>> Mp4Frames::next_frame() {
    static constexpr std::string_view kScattered = "sample offsets jump too often";
    if (scattered_) return media::invalid_data(std::string(kScattered));
    if (heap_.empty()) return std::optional<media::Frame>();
    const auto [offset, slot, position] = heap_.top();
    // reads_on_to is asked before the pop, so a refused reopen leaves the sample queued, and
    // scattered_ makes every later call fail.
    if (!reader_.reads_on_to(offset)) {
        // Example: after 3 * kReadPerReopen sample bytes have been read, 19 reopens are allowed.
        if (reopens_ >= kFreeReopens + bytes_read_ / kReadPerReopen) {
            scattered_ = true;
            return media::invalid_data(std::string(kScattered));
        }
        ++reopens_;
    }
    heap_.pop();
    // The next sample is queued before the read, so if the seek or read fails, the stream has
    // already moved past this sample.
    push(slot, position + 1);
    const TrackIndex& track = selected_[slot];
    const IndexEntry& sample = track.entries[position];
    if (auto moved = reader_.seek(offset); !moved) return moved.error();
    auto data = reader_.read_vec(sample.size);
    if (!data) return data.error();
    bytes_read_ += data->size();

    media::Frame frame;
    frame.track = track.track;
    frame.timestamp = sample.time_us;
    frame.keyframe = sample.keyframe;
    if (track.is_text) {
        // A 16-bit text length, then the text; anything else is an empty cue.
        const std::size_t n = data->size();
        // Example: the bytes 00 03 'a' 'b' 'c' give len 3 and the cue "abc"; a length longer than
        // the sample leaves the cue empty.
        const std::size_t len = n > 1 ? (std::size_t((*data)[0]) << 8 | (*data)[1]) : 0;
        if (len != 0 && len + 2 <= n) frame.data.assign(data->begin() + 2, data->begin() + 2 + static_cast<long>(len));
        // Durations exist only for text tracks and may be fewer than the entries.
        if (position < track.durations_us.size()) frame.duration = track.durations_us[position];
    } else {
        frame.data = std::move(*data);
    }
    return std::optional<media::Frame>(std::move(frame));
}

std::unique_ptr<Mp4Frames> mp4_frames_at(Mp4Index index, double start_seconds,
                                         const std::vector<std::uint64_t>& selected) {
    // Seconds become microseconds, clamped to the 64-bit range; NaN becomes 0.
    const std::int64_t target = saturating_i64(start_seconds * 1000000.0);
    const std::int64_t start = start_time(index, target);
    auto video = std::find_if(index.info.tracks.begin(), index.info.tracks.end(),
                              [](const media::Track& t) { return t.track_type == media::kTrackVideo; });
    const std::optional<std::uint64_t> video_number =
        video == index.info.tracks.end() ? std::nullopt : std::optional<std::uint64_t>(video->number);

    std::vector<TrackIndex> kept;
    std::vector<std::size_t> firsts;
    for (auto& ti : index.index) {
        // Tracks that are not selected drop out; the kept ones keep their index order.
        if (std::find(selected.begin(), selected.end(), ti.track) == selected.end()) continue;
        const bool is_video = video_number && ti.track == *video_number;
        auto first = std::find_if(ti.entries.begin(), ti.entries.end(), [&](const IndexEntry& e) {
            // The video starts only on a key frame; when no entry qualifies, first is the entries'
            // size and the track gives no frames.
            return e.time_us >= start && (!is_video || e.keyframe);
        });
        firsts.push_back(static_cast<std::size_t>(first - ti.entries.begin()));
        kept.push_back(std::move(ti));
    }
    return std::make_unique<Mp4Frames>(std::move(kept), firsts, std::move(index.reader));
}

}  // namespace mp4r
