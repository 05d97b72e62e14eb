// One block body through MkvFrames::parse_block: the first input byte picks
// the key-frame rule and whether a duration is given; tracks 1 to 4 are
// selected, and track 2 has a stripped header to put back.
#include <cstddef>
#include <cstdint>

#include "memory_source.hpp"
#include "mkv/mkv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // One frame source for every input: its reader is at the end of an
    // empty file, so it only ever hands out what parse_block queued.
    static mkv::MkvFrames& frames = *[] {
        media::ContainerInfo info;
        info.tracks.resize(2);
        info.tracks[0].number = 1;
        info.tracks[1].number = 2;
        info.tracks[1].strip_prefix = {0x0B, 0x77, 0x00};
        auto reader = media::PositionedReader::open(std::make_shared<testutil::MemorySource>(""), 0);
        return new mkv::MkvFrames(std::move(*reader), info, {1, 2, 3, 4});
    }();
    std::uint8_t mode = data[0];
    std::optional<bool> group_key;
    if (mode & 1) group_key = (mode & 2) != 0;
    std::optional<std::uint64_t> duration;
    if (mode & 4) duration = mode;
    frames.parse_block({data + 1, size - 1}, group_key, duration);
    std::size_t total = 0;
    for (;;) {
        auto f = frames.next_frame();
        if (!f.ok() || !*f) break;
        total += (*f)->data.size();
    }
    // Frames never hold more than the block and a prefix each.
    if (total > size + 256 * 3) __builtin_trap();
    return 0;
}
