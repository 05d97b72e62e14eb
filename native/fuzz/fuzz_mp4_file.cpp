// A whole MP4 file: open_mp4, then every sample of every indexed track from
// the start and from the middle of the film. A read failure uses up its
// sample, as a frame does, and a few do not end a drain (the frame source
// goes on with the later samples); more do, since a film of unknown length
// may list a million samples that are not there. Offsets that jump too
// often use up no sample: that failure ends the stream and repeats for good.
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
    const auto scattered = [](const media::Result<std::optional<media::Frame>>& f) {
        return !f.ok() && f.error().message == "sample offsets jump too often";
    };
    int failures = 0;
    for (std::size_t used = 0;; ++used) {
        auto f = frames->next_frame();
        if (f.ok() && !*f) return;
        if (scattered(f)) {
            if (!scattered(frames->next_frame())) __builtin_trap();  // the stream came back
            return;
        }
        if (used == samples) __builtin_trap();  // more frames than samples
        if (!f.ok() && ++failures == 16) return;
    }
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
