// A whole MP4 file: open_mp4, then every sample of every indexed track from
// the start and from the middle of the film. A few read failures do not end
// a drain (the frame source goes on with the later samples); more do, since
// a film of unknown length may list a million samples that are not there.
#include <cstddef>
#include <cstdint>

#include "memory_source.hpp"
#include "mp4r/mp4_frames.hpp"

namespace {

void drain(mp4r::Mp4Index index, double start) {
    std::vector<std::uint64_t> selected;
    std::size_t samples = 0;
    for (const auto& t : index.index) {
        selected.push_back(t.track);
        samples += t.entries.size();
    }
    auto frames = mp4r::mp4_frames_at(std::move(index), start, selected);
    int failures = 0;
    for (std::size_t i = 0; i <= samples; ++i) {
        auto f = frames->next_frame();
        if (f.ok() && !*f) return;
        if (!f.ok() && ++failures == 16) return;
    }
    __builtin_trap();  // more frames than samples
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // An unknown length matters to boxes of size 0: odd sizes leave it out.
    auto source = std::make_shared<testutil::MemorySource>(bytes, size % 2 == 0);
    auto opened = mp4r::open_mp4(source, [](std::chrono::milliseconds) {});
    if (!opened.ok()) return 0;
    const double middle = opened->info.duration.value_or(2.0) / 2;
    drain(std::move(*opened), 0);
    auto again = mp4r::open_mp4(source, [](std::chrono::milliseconds) {});
    if (again.ok()) drain(std::move(*again), middle);
    return 0;
}
