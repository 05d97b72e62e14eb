// The AC-3 and E-AC-3 syncframe readers on arbitrary bytes: no crash, no
// undefined behaviour, and only values that a syncframe can state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mp4/ac3_syncframe.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool one_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
    for (auto s : set)
        if (v == s) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    const std::uint32_t samples = mp4::ac3_frame_samples(bytes);
    check(samples >= 256 && samples % 256 == 0);

    if (auto c = mp4::dac3_payload(bytes)) {
        check(one_of(c->sample_rate, {48000, 44100, 32000}));
        check(c->channels >= 1 && c->channels <= 6);
        check((c->dac3[2] & 0x1F) == 0);  // reserved bits
    }

    if (auto c = mp4::dec3_payload(bytes)) {
        check(c->dec3.size() == 5);
        check(one_of(c->sample_rate, {48000, 44100, 32000, 24000, 22050, 16000}));
        check(one_of(c->samples_per_frame, {256, 512, 768, 1536}));
        check(c->channels >= 1 && c->channels <= 6);
        check((c->dec3[0] << 5 | c->dec3[1] >> 3) <= 8191);
    }
    return 0;
}
