#include "mp4r/channel_count.hpp"

#include <bit>

namespace mp4r {

namespace {

// Channels of the AC-3 audio coding modes 0 (1+1) to 7 (3/2).
constexpr std::uint32_t kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Channels of the AAC channel configurations; 0 where none is defined.
constexpr std::uint32_t kAacChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};

class Bits {
public:
    explicit Bits(Bytes b) : b_(b) {}
    std::optional<std::uint32_t> take(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos_) {
            if (pos_ / 8 >= b_.size()) return std::nullopt;
            v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
        }
        return v;
    }

private:
    Bytes b_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::uint32_t> aac_config_channels(Bytes config) {
    Bits bits(config);
    auto object_type = bits.take(5);
    if (object_type == 31u && !bits.take(6)) return std::nullopt;
    auto frequency_index = bits.take(4);
    if (!frequency_index || (*frequency_index == 15 && !bits.take(24))) return std::nullopt;
    auto configuration = bits.take(4);
    if (!configuration || kAacChannels[*configuration] == 0) return std::nullopt;
    return kAacChannels[*configuration];
}

std::optional<std::uint32_t> dac3_channels(Bytes dac3) {
    if (dac3.size() < 3) return std::nullopt;
    // fscod 2, bsid 5, bsmod 3, acmod 3, lfeon 1, bit_rate_code 5, reserved 5
    const std::uint32_t v = (std::uint32_t(dac3[0]) << 16) | (std::uint32_t(dac3[1]) << 8) | dac3[2];
    return kAcmodChannels[(v >> 11) & 7] + ((v >> 10) & 1);
}

std::optional<std::uint32_t> dec3_channels(Bytes dec3) {
    // data_rate 13, num_ind_sub 3; then fscod 2, bsid 5, reserved 1, asvc 1,
    // bsmod 3, acmod 3, lfeon 1, reserved 3, num_dep_sub 4, and chan_loc 9
    // when there are dependent substreams.
    if (dec3.size() < 5) return std::nullopt;
    const std::uint32_t w = (std::uint32_t(dec3[2]) << 24) | (std::uint32_t(dec3[3]) << 16) |
                            (std::uint32_t(dec3[4]) << 8) | (dec3.size() > 5 ? dec3[5] : 0u);
    std::uint32_t channels = kAcmodChannels[(w >> 17) & 7] + ((w >> 16) & 1);
    if (((w >> 9) & 0xF) != 0) {
        if (dec3.size() < 6) return std::nullopt;
        // Locations from the first: Lc/Rc, Lrs/Rrs, Cs, Ts, Lsd/Rsd, Lw/Rw,
        // Lvh/Rvh, Cvh, LFE2; the pairs count twice.
        const std::uint32_t locations = w & 0x1FF;
        channels += 2 * std::popcount(locations & 0x19Cu) + std::popcount(locations & 0x063u);
    }
    return channels;
}

}  // namespace mp4r
