// The frame source of a Matroska file: from a Cluster on, the blocks of the
// selected tracks unpacked into frames in file order.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "media/model.hpp"
#include "media/positioned_reader.hpp"
#include "mkv/children.hpp"

namespace mkv {

class MkvFrames final : public media::FrameSource {
public:
    // Elements between blocks (Void, Tags, a Cues element between Clusters)
    // are passed by reading on up to this size: a new provider request
    // costs about as much in waiting, and every request counts against the
    // provider's pacing. A larger one is skipped by a new request while
    // those are paid for by film read, as in the MP4 reader: a few are
    // free, then one per kReadPerReopen bytes passed; beyond that it is
    // read on too, so that a file with a large element in every Cluster
    // never asks the provider once per Cluster.
    static constexpr std::uint64_t kReadOnBytes = 2 * 1024 * 1024;
    static constexpr std::uint64_t kFreeReopens = 16;
    static constexpr std::uint64_t kReadPerReopen = 8 * 1024 * 1024;

    MkvFrames(media::PositionedReader reader, const media::ContainerInfo& info, std::vector<std::uint64_t> selected);

    media::Result<std::optional<media::Frame>> next_frame() override;

    // Unpacks one block (a SimpleBlock's body, or a BlockGroup's Block) into
    // the queue. `group_keyframe` is the BlockGroup's rule; none takes the
    // key-frame flag of a SimpleBlock. A malformed block, or one of a track
    // that is not selected, is passed over.
    void parse_block(ByteSpan body, std::optional<bool> group_keyframe, std::optional<std::uint64_t> duration);

    // While set, every element is passed by reading on (a start that is
    // bounded by the bytes it reads asks for no request on the way).
    void set_read_on_only(bool only) { read_on_only_ = only; }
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

    std::deque<Pending> queue_;
    std::vector<std::pair<std::uint64_t, media::Bytes>> strip_table_;
    std::vector<std::uint64_t> selected_;
    media::PositionedReader reader_;
    std::uint64_t cluster_timecode_ = 0;
    std::uint64_t passed_ = 0;
    std::uint64_t reopens_ = 0;
    bool read_on_only_ = false;
};

// A frame source from `start`: the info's first_cluster (the reader of
// open_mkv already stands there) or a cue's Cluster position.
media::Result<std::unique_ptr<MkvFrames>> mkv_frames_at(media::PositionedReader reader,
                                                        const media::ContainerInfo& info, std::uint64_t start,
                                                        std::vector<std::uint64_t> selected);

}  // namespace mkv
