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
    MkvFrames(media::PositionedReader reader, const media::ContainerInfo& info, std::vector<std::uint64_t> selected);

    media::Result<std::optional<media::Frame>> next_frame() override;

    // Unpacks one block (a SimpleBlock's body, or a BlockGroup's Block) into
    // the queue. `group_keyframe` is the BlockGroup's rule; none takes the
    // key-frame flag of a SimpleBlock. A malformed block, or one of a track
    // that is not selected, is passed over.
    void parse_block(ByteSpan body, std::optional<bool> group_keyframe, std::optional<std::uint64_t> duration);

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

    std::deque<Pending> queue_;
    std::vector<std::pair<std::uint64_t, media::Bytes>> strip_table_;
    std::vector<std::uint64_t> selected_;
    media::PositionedReader reader_;
    std::uint64_t cluster_timecode_ = 0;
};

// A frame source from `start`: the info's first_cluster (the reader of
// open_mkv already stands there) or a cue's Cluster position.
media::Result<std::unique_ptr<MkvFrames>> mkv_frames_at(media::PositionedReader reader,
                                                        const media::ContainerInfo& info, std::uint64_t start,
                                                        std::vector<std::uint64_t> selected);

}  // namespace mkv
