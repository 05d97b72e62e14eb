/*
 * Turns the Cluster stream into frames of the selected tracks. next_frame reads element headers in
 * file order, steps into Segment and Cluster, and keeps each Cluster Timecode. It reads
 * SimpleBlocks and BlockGroups whole into shared buffers and hands them to unpack, which queues
 * Pending slices; queued frames are handed out one per call before any further header is read.
 * Other elements are passed through pass_to, under ReopenRules or, while a bound is set, under the
 * ReadBound's byte count; passed_ and reopens_ feed both.
 */
#include "mkv/frames.hpp"

#include <algorithm>

#include "mkv/element_header.hpp"
#include "mkv/ids.hpp"
#include "mkv/values.hpp"

namespace mkv {

MkvFrames::MkvFrames(media::PositionedReader reader, const media::ContainerInfo& info,
                     std::vector<std::uint64_t> selected, ReopenRules rules)
    : selected_(std::move(selected)), reader_(std::move(reader)), rules_(std::move(rules)) {
    // Only tracks with a non-empty stripped prefix are listed, so prefix_of finds nothing for any
    // other track.
    for (const auto& t : info.tracks)
        if (!t.strip_prefix.empty()) strip_table_.emplace_back(t.number, t.strip_prefix);
}

media::Result<std::unique_ptr<MkvFrames>> mkv_frames_at(media::PositionedReader reader,
                                                        const media::ContainerInfo& info, std::uint64_t start,
                                                        std::vector<std::uint64_t> selected, ReopenRules rules) {
    // At first_cluster the reader from open_mkv already stands past the Cluster header, so no seek
    // is made there.
    if (start != info.first_cluster) {
        if (auto r = reader.seek(start); !r.ok()) return r.error();
    }
    return std::make_unique<MkvFrames>(std::move(reader), info, std::move(selected), std::move(rules));
}

const media::Bytes* MkvFrames::prefix_of(std::uint64_t track) const {
    for (const auto& [number, prefix] : strip_table_)
        if (number == track) return &prefix;
    return nullptr;
}

void MkvFrames::parse_block(ByteSpan body, std::optional<bool> group_keyframe,
                            std::optional<std::uint64_t> duration) {
    // The body is copied into a shared buffer so queued frames can still point into it after the
    // caller's bytes are gone.
    auto owner = std::make_shared<const media::Bytes>(body.begin(), body.end());
    unpack(owner, *owner, group_keyframe, duration);
}

void MkvFrames::read_block_group(std::shared_ptr<const media::Bytes> group) {
    std::optional<ByteSpan> block;
    std::optional<std::uint64_t> duration;
    bool referenced = false;
    // A later Block or BlockDuration replaces an earlier one; any ReferenceBlock marks the block
    // as not a key frame.
    ChildWalker walk(*group);
    while (auto c = walk.next()) {
        if (c->id == id::kBlock) block = c->body;
        if (c->id == id::kBlockDuration) duration = ebml_unsigned(c->body);
        if (c->id == id::kReferenceBlock) referenced = true;
    }
    // The whole group buffer is passed as owner so pending frames keep it alive; a group without a
    // Block adds nothing.
    if (block) unpack(group, *block, !referenced, duration);
}

std::size_t MkvFrames::recent_reopens() {
    const auto now = rules_.now ? rules_.now() : std::chrono::steady_clock::now();
    while (!recent_reopens_.empty() && now - recent_reopens_.front() >= rules_.window) recent_reopens_.pop_front();
    return recent_reopens_.size();
}

void MkvFrames::count_reopen() {
    ++reopens_;
    // Only the newest per_window times are kept, which is all recent_reopens needs to compare
    // against per_window.
    recent_reopens_.push_back(rules_.now ? rules_.now() : std::chrono::steady_clock::now());
    while (recent_reopens_.size() > rules_.per_window) recent_reopens_.pop_front();
}

bool MkvFrames::may_reopen() {
    // The allowance grows with bytes read on: with 16 free and 8 MiB per reopen, 80 MiB passed
    // allows 26 reopens in all, and fewer than per_window must fall in the last window. The max
    // with 1 keeps a zero read_per_reopen from dividing by zero.
    return reopens_ < rules_.free + passed_ / std::max<std::uint64_t>(rules_.read_per_reopen, 1) &&
           recent_reopens() < rules_.per_window;
}

media::Result<void> MkvFrames::pass_to(std::uint64_t target) {
    if (bound_) return pass_bounded_to(target);
    // A target at or behind the position gives 0 ahead, so it is read on without a reopen.
    const std::uint64_t ahead = target > reader_.position() ? target - reader_.position() : 0;
    if (ahead > rules_.read_on_bytes && may_reopen()) {
        count_reopen();
        return reader_.reopen_at(target);
    }
    // Only bytes read on count toward passed_, and passed_ in turn earns later reopens.
    passed_ += ahead;
    return reader_.read_on_to(target);
}

media::Result<void> MkvFrames::pass_bounded_to(std::uint64_t target) {
    const std::uint64_t ahead = target > reader_.position() ? target - reader_.position() : 0;
    // This is what the bound still allows. An element larger than that is not read through; it is
    // skipped by a new request, which adds nothing to passed_.
    const std::uint64_t left = bound_->bytes > passed_ ? bound_->bytes - passed_ : 0;
    if (ahead > left) {
        // The start's own request bound counts this one (its source refuses
        // past it); the time budget of what follows counts it too.
        count_reopen();
        return reader_.reopen_at(target);
    }
    passed_ += ahead;
    bool stopped = false;
    // The callback records whether `over` ended the reading, so that case returns the bound's
    // error rather than the reader's result.
    auto r = reader_.read_on_to(target, [&] { return stopped = bound_->over && bound_->over(); });
    if (stopped) return media::Error(bound_->error);
    return r;
}

media::Result<std::optional<media::Frame>> MkvFrames::next_frame() {
    for (;;) {
        if (!queue_.empty()) {
            Pending p = std::move(queue_.front());
            queue_.pop_front();
            media::Frame f;
            f.duration = p.duration;
            f.track = p.track;
            f.timestamp = p.timestamp;
            f.keyframe = p.keyframe;
            // The prefix pointer refers into strip_table_, which lives as long as this source
            // does.
            std::size_t prefix_len = p.prefix ? p.prefix->size() : 0;
            f.data.reserve(prefix_len + p.size);
            if (p.prefix) f.data.insert(f.data.end(), p.prefix->begin(), p.prefix->end());
            auto bytes = p.block->begin() + static_cast<std::ptrdiff_t>(p.offset);
            f.data.insert(f.data.end(), bytes, bytes + static_cast<std::ptrdiff_t>(p.size));
            return std::optional<media::Frame>(std::move(f));
        }

        auto h = read_element_header(reader_);
        if (!h.ok()) {
            // Running out of data at a header boundary ends the stream with no frame; any other
            // header error is returned.
            if (h.error().kind == media::ErrorKind::UnexpectedEof) return std::optional<media::Frame>();
            return h.error();
        }
        switch (h->id) {
            case id::kSimpleBlock:
            case id::kBlockGroup: {
                // A block is read whole, so its size must be known. Before reading, a size that
                // would carry passed_ past the bound ends the reading with the bound's error.
                if (!h->size) return media::invalid_data("unknown block size");
                if (bound_ && passed_ + *h->size > bound_->bytes)
                    return media::Error(bound_->error);
                auto body = reader_.read_vec(*h->size);
                if (!body.ok()) return body.error();
                passed_ += body->size();
                auto owner = std::make_shared<const media::Bytes>(std::move(*body));
                if (h->id == id::kSimpleBlock) {
                    unpack(owner, *owner, std::nullopt, std::nullopt);
                } else {
                    read_block_group(std::move(owner));
                }
                break;
            }
            case id::kTimecode: {
                media::Bytes body;
                if (h->size) {
                    auto read = reader_.read_vec(*h->size);
                    if (!read.ok()) return read.error();
                    body = std::move(*read);
                }
                // A Timecode of unknown size leaves the body empty, which reads as 0.
                cluster_timecode_ = ebml_unsigned(body);
                break;
            }
            case id::kSegment:
            case id::kCluster:
                break;  // the next header is its first child
            default:
                // A known size is skipped; an unknown one is read into as a
                // master element, since its end cannot be found otherwise.
                if (h->size) {
                    // saturating_add keeps a damaged size from wrapping the target back behind the
                    // current position.
                    if (auto r = pass_to(saturating_add(reader_.position(), *h->size)); !r.ok()) return r.error();
                }
                break;
        }
    }
}

}  // namespace mkv
