#include "mp4r/channel_count.hpp"

#include <algorithm>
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

    std::size_t left() const { return b_.size() * 8 - std::min(pos_, b_.size() * 8); }

private:
    Bytes b_;
    std::size_t pos_ = 0;
};

std::optional<std::uint32_t> object_type(Bits& bits) {
    auto type = bits.take(5);
    if (type != 31u) return type;
    auto escaped = bits.take(6);
    if (!escaped) return std::nullopt;
    return 32 + *escaped;
}

bool sampling_frequency(Bits& bits) {
    auto index = bits.take(4);
    return index && (*index != 15 || bits.take(24));
}

bool is_error_resilient(std::uint32_t type) { return type == 17 || (type >= 19 && type <= 27); }

// Steps over a GASpecificConfig (channel configuration not 0); false for
// other cores, or when the bits run out.
bool skip_ga_config(Bits& bits, std::uint32_t type) {
    const bool ga = (type >= 1 && type <= 4) || type == 6 || type == 7 || type == 17 || (type >= 19 && type <= 23);
    if (!ga) return false;
    auto frame_length = bits.take(1);
    auto depends_on_core = bits.take(1);
    if (!frame_length || !depends_on_core || (*depends_on_core && !bits.take(14))) return false;
    auto extension = bits.take(1);
    if (!extension) return false;
    if ((type == 6 || type == 20) && !bits.take(3)) return false;
    if (*extension) {
        if (type == 22 && (!bits.take(5) || !bits.take(11))) return false;
        if ((type == 17 || type == 19 || type == 20 || type == 23) && !bits.take(3)) return false;
        if (!bits.take(1)) return false;
    }
    if (is_error_resilient(type)) {
        // Error protection has a configuration of its own; not followed.
        auto ep = bits.take(2);
        if (!ep || *ep >= 2) return false;
    }
    return true;
}

// The psPresentFlag of the extension signalled after the core's
// configuration: a 0x2B7 sync word with SBR and then 0x548 with parametric
// stereo, or (after an explicit SBR object type) 0x548 alone.
bool parametric_stereo_after_core(Bits& bits, bool explicit_sbr) {
    if (explicit_sbr) return bits.left() >= 12 && bits.take(11) == 0x548u && bits.take(1) == 1u;
    if (bits.left() < 16 || bits.take(11) != 0x2B7u) return false;
    if (object_type(bits) != 5u || bits.take(1) != 1u || !sampling_frequency(bits)) return false;
    return bits.left() >= 12 && bits.take(11) == 0x548u && bits.take(1) == 1u;
}

}  // namespace

std::optional<std::uint32_t> aac_config_channels(Bytes config) {
    Bits bits(config);
    auto type = object_type(bits);
    if (!type || !sampling_frequency(bits)) return std::nullopt;
    auto configuration = bits.take(4);
    if (!configuration || kAacChannels[*configuration] == 0) return std::nullopt;
    const std::uint32_t channels = kAacChannels[*configuration];
    // HE-AAC v2: parametric stereo decodes a mono core to two channels. It
    // is object type 29, or SBR (5) with the parametric-stereo flag.
    bool stereo = *type == 29;
    const bool explicit_sbr = *type == 5 || *type == 29;
    if (explicit_sbr) {
        type = sampling_frequency(bits) ? object_type(bits) : std::nullopt;
        if (type == 22u) bits.take(4);
    }
    if (!stereo && type && skip_ga_config(bits, *type)) stereo = parametric_stereo_after_core(bits, explicit_sbr);
    return stereo && channels == 1 ? 2 : channels;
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
