// The frame source of a Matroska file: from a Cluster on, the blocks of the
// selected tracks unpacked into frames in file order.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/model.hpp"
#include "media/positioned_reader.hpp"
#include "mkv/children.hpp"

namespace mkv {

// How elements between blocks (Void, Tags, a Cues element between
// Clusters) are passed while the film plays.
struct ReopenRules {
    // Up to this size they are read on: a new provider request costs about
    // as much in waiting, and every request counts against the provider's
    // pacing.
    std::uint64_t read_on_bytes = 2 * 1024 * 1024;
    // A larger one is skipped by a new request while those are paid for by
    // film read, as in the MP4 reader: a few are free, then one per
    // `read_per_reopen` bytes passed; and never more than `per_window` in
    // any `window`, well under the pacing gate's 30 stream requests a
    // minute that every stream shares. Beyond that it is read on, so that
    // a file with a large element in every Cluster never asks the provider
    // once per Cluster.
    std::uint64_t free = 16;
    std::uint64_t read_per_reopen = 8 * 1024 * 1024;
    std::size_t per_window = 6;
    std::chrono::steady_clock::duration window = std::chrono::seconds(60);
    std::function<std::chrono::steady_clock::time_point()> now;  // none: the steady clock
};

// The bound of a start that is limited by what it reads.
struct ReadBound {
    std::uint64_t bytes = 0;     // most bytes passed: blocks read and elements read on
    std::function<bool()> over;  // asked between the pieces read on; true ends the reading
    std::string error;           // what the reading ends with at the bound
};

class MkvFrames final : public media::FrameSource {
public:
    MkvFrames(media::PositionedReader reader, const media::ContainerInfo& info, std::vector<std::uint64_t> selected,
              ReopenRules rules = {});

    media::Result<std::optional<media::Frame>> next_frame() override;

    // Unpacks one block (a SimpleBlock's body, or a BlockGroup's Block) into
    // the queue. `group_keyframe` is the BlockGroup's rule; none takes the
    // key-frame flag of a SimpleBlock. A malformed block, or one of a track
    // that is not selected, is passed over.
    void parse_block(ByteSpan body, std::optional<bool> group_keyframe, std::optional<std::uint64_t> duration);

    // While a bound is set (a start), elements are passed by reading on as
    // long as the bytes passed stay within it, and one larger than what is
    // left by a new request, never read through; a block that would pass
    // the bound, or `over`, ends the reading with the bound's error.
    void set_bound(std::optional<ReadBound> bound) { bound_ = std::move(bound); }
    // Bytes passed so far: blocks read and elements passed by reading on.
    std::uint64_t passed() const { return passed_; }
    // New requests made to skip elements.
    std::uint64_t reopens() const { return reopens_; }

private:
    // A frame still inside its block's bytes; its data (with the track's
    // stripped prefix) is made when it is handed out, so a laced block never
    // holds all its frames copied at once.
    struct Pending {
        std::shared_ptr<const media::Bytes> block;
        std::size_t offset = 0;
        std::size_t size = 0;
        const media::Bytes* prefix = nullptr;
        std::uint64_t track = 0;
        std::int64_t timestamp = 0;
        std::optional<std::uint64_t> duration;
        bool keyframe = false;
    };

    void unpack(std::shared_ptr<const media::Bytes> owner, ByteSpan body, std::optional<bool> group_keyframe,
                std::optional<std::uint64_t> duration);
    void read_block_group(std::shared_ptr<const media::Bytes> group);
    const media::Bytes* prefix_of(std::uint64_t track) const;
    // Moves past an element's body to `target`, by reading on or by a new request.
    media::Result<void> pass_to(std::uint64_t target);
    media::Result<void> pass_bounded_to(std::uint64_t target);
    // Whether the rules allow one more new request to skip an element now.
    bool may_reopen();
    // New requests made within the last window.
    std::size_t recent_reopens();
    void count_reopen();

    std::deque<Pending> queue_;
    std::vector<std::pair<std::uint64_t, media::Bytes>> strip_table_;
    std::vector<std::uint64_t> selected_;
    media::PositionedReader reader_;
    std::uint64_t cluster_timecode_ = 0;
    std::uint64_t passed_ = 0;
    std::uint64_t reopens_ = 0;
    ReopenRules rules_;
    std::deque<std::chrono::steady_clock::time_point> recent_reopens_;  // the last rules_.per_window at most
    std::optional<ReadBound> bound_;
};

// A frame source from `start`: the info's first_cluster (the reader of
// open_mkv already stands there) or a cue's Cluster position.
media::Result<std::unique_ptr<MkvFrames>> mkv_frames_at(media::PositionedReader reader,
                                                        const media::ContainerInfo& info, std::uint64_t start,
                                                        std::vector<std::uint64_t> selected,
                                                        ReopenRules rules = {});

}  // namespace mkv
