// A whole Matroska file: open_mkv, read_cues, and every frame from the first
// Cluster and from the first cue's Cluster.
#include <cstddef>
#include <cstdint>

#include "memory_source.hpp"
#include "mkv/mkv.hpp"

namespace {

// Selects every track of the header and reads frames from `start` until the end or the first
// failure, dropping each frame; only the reading itself is exercised. The header is taken by value
// because its reader is moved into the frame source.
void drain(mkv::MkvHeader header, std::uint64_t start) {
    std::vector<std::uint64_t> selected;
    for (const auto& t : header.info.tracks) selected.push_back(t.number);
    auto frames = mkv::mkv_frames_at(std::move(header.reader), header.info, start, selected);
    if (!frames.ok()) return;
    for (;;) {
        auto f = (*frames)->next_frame();
        if (!f.ok() || !*f) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_shared<testutil::MemorySource>(std::string(reinterpret_cast<const char*>(data), size));
    auto header = mkv::open_mkv(source);
    if (!header.ok()) return 0;
    // Copied before `drain` moves the header away, so the cues and first_cluster stay usable
    // afterwards.
    media::ContainerInfo info = header->info;
    // The cues are read for the first track's number, or for 1 when the file lists no tracks.
    std::uint64_t preferred = info.tracks.empty() ? 1 : info.tracks.front().number;
    auto cues = mkv::read_cues(source, info, preferred);
    drain(std::move(*header), info.first_cluster);
    if (cues.ok() && !cues->empty()) {
        // The first header's reader was used up by the first drain, so a second open gives a fresh
        // one. The cluster read is the one at the last cue in the list.
        auto again = mkv::open_mkv(source);
        if (again.ok()) drain(std::move(*again), cues->back().position);
    }
    return 0;
}
