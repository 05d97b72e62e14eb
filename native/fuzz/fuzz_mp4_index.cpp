// The sample index of one track: the input is 12 bytes of parameters (media
// timescale, edit-list shift; the low bit of the shift says whether the file
// length is known, the length being the input's size) and an stbl payload.
#include <cstddef>
#include <cstdint>

#include "mp4r/sample_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    const mp4r::Bytes in(data, size);
    const std::uint32_t timescale = mp4r::be32(in, 0);
    const auto shift = static_cast<std::int64_t>(mp4r::be64(in, 4));
    // A smaller cap than a file's keeps each run quick; the code is the same.
    mp4r::IndexLimits limits{1u << 16, std::nullopt};
    if (shift & 1) limits.file_len = size;
    const mp4r::Bytes stbl = in.subspan(12);
    auto entries = mp4r::build_sample_index(stbl, timescale, shift, limits);
    if (entries) {
        if (entries->size() > limits.max_entries) __builtin_trap();
        auto durations = mp4r::sample_durations_us(stbl, timescale, entries->size());
        if (durations.size() > entries->size()) __builtin_trap();
    }
    return 0;
}
