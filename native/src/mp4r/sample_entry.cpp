/*
 * Turns a track's first sample entry into a SampleEntryInfo. read_sample_entry picks a path by the
 * entry's four-character type. visual() reads the picture size and copies a named configuration
 * box. sound() reads the channel count and rate from the version 0, 1 or 2 sound layout and finds
 * where the child boxes start. The AC-3, E-AC-3 and mp4a paths then refine the channel count from
 * their own configuration boxes, and mp4a takes its codec identifier from the esds
 * objectTypeIndication. Any other type still yields an entry, named "MP4/" plus its four
 * characters, with no configuration.
 */
#include "mp4r/sample_entry.hpp"

#include <bit>
#include <cmath>

#include "mp4r/channel_count.hpp"
#include "mp4r/esds.hpp"
#include "util/utf8.hpp"

namespace mp4r {

namespace {

// A visual sample entry's fixed fields end here; its boxes follow.
constexpr std::size_t kVisualChildren = 78;
// Offsets within the sound entry's payload: the channel count is at 16, the 16.16 fixed-point rate
// is at 24, and a version 0 entry's boxes start at 28.
constexpr std::size_t kSoundChannels = 16;
constexpr std::size_t kSoundRate = 24;
constexpr std::size_t kSoundChildren = 28;
// QuickTime sound entries of version 1 and 2 add fields before the boxes.
constexpr std::size_t kSoundChildrenV1 = 44;
constexpr std::size_t kSoundChildrenV2 = 64;
constexpr std::size_t kV2Rate = 32;      // 64-bit float
constexpr std::size_t kV2Channels = 40;  // 32-bit

std::optional<SampleEntryInfo> visual(Bytes p, const char* codec_id, std::string_view config_box) {
    // Width and height sit at 24 and 26 inside the fixed fields, so a shorter payload is refused.
    // A missing configuration box also refuses the entry, and with it the track.
    if (p.size() < kVisualChildren) return std::nullopt;
    auto config = find_box(p.subspan(kVisualChildren), config_box);
    if (!config) return std::nullopt;
    SampleEntryInfo info;
    info.codec_id = codec_id;
    info.codec_private.assign(config->begin(), config->end());
    info.width = be16(p, 24);
    info.height = be16(p, 26);
    return info;
}

// The sound fields of an audio entry and where its boxes start.
struct Sound {
    SampleEntryInfo info;
    Bytes children;
};

std::optional<Sound> sound(Bytes p) {
    if (p.size() < kSoundChildren) return std::nullopt;
    // Any version other than 1 or 2 is read with the version 0 layout.
    const std::uint16_t version = be16(p, 8);
    const std::size_t children =
        version == 1 ? kSoundChildrenV1 : version == 2 ? kSoundChildrenV2 : kSoundChildren;
    // A version 1 entry of 28 to 43 bytes passes the first check but is refused here.
    if (p.size() < children) return std::nullopt;
    Sound s;
    s.info.channels = be16(p, kSoundChannels);
    // The shift keeps only the integer part of the 16.16 rate: 0xAC440000 >> 16 = 44100.
    s.info.sampling_frequency = static_cast<double>(be32(p, kSoundRate) >> 16);
    if (version == 2) {
        // The version-1 fields hold placeholders (3 channels, 1 Hz); the true
        // values are here.
        const double rate = std::bit_cast<double>(be64(p, kV2Rate));
        // A NaN, infinite, zero or negative rate keeps the 16.16 value. The 32-bit channel count
        // is taken as it stands, even when it is 0.
        if (std::isfinite(rate) && rate > 0) s.info.sampling_frequency = rate;
        s.info.channels = be32(p, kV2Channels);
    }
    s.children = p.subspan(children);
    return s;
}

// QuickTime puts the esds of an mp4a entry inside a wave box.
std::optional<Bytes> find_esds(Bytes children) {
    // An esds among the entry's own children wins; otherwise it is looked for one level down,
    // inside wave.
    if (auto esds = find_box(children, "esds")) return esds;
    if (auto wave = find_box(children, "wave")) return find_box(*wave, "esds");
    return std::nullopt;
}

// The four raw type bytes go through a lossy UTF-8 conversion, so a type with bytes that are not
// UTF-8 still gives a string.
std::string four_chars(const Box& box) { return util::utf8_lossy(std::string_view(box.type.data(), 4)); }

}  // namespace

std::string mp4a_codec_id(std::uint8_t object_type) {
    switch (object_type) {
        case 0x40:
        case 0x66:
        case 0x67:
        case 0x68:
            return "A_AAC";
        case 0x69:
        case 0x6B:
            return "A_MPEG/L3";
        default: {
            static constexpr char digits[] = "0123456789abcdef";
            std::string out = "A_MP4/0x";
            // Other values become lowercase hex with no leading zero: 0x0A gives "A_MP4/0xa", 0xA5
            // gives "A_MP4/0xa5".
            if (object_type >= 16) out += digits[object_type >> 4];
            out += digits[object_type & 15];
            return out;
        }
    }
}

std::optional<SampleEntryInfo> read_sample_entry(const Box& entry) {
    const Bytes p = entry.payload;
    if (entry.is("avc1") || entry.is("avc3")) return visual(p, "V_MPEG4/ISO/AVC", "avcC");
    if (entry.is("hev1") || entry.is("hvc1")) return visual(p, "V_MPEGH/ISO/HEVC", "hvcC");
    if (entry.is("ac-3") || entry.is("ec-3")) {
        auto s = sound(p);
        if (!s) return std::nullopt;
        const bool ac3 = entry.is("ac-3");
        s->info.codec_id = ac3 ? "A_AC3" : "A_EAC3";
        // The channel count from the sound fields stays unless the dac3 or dec3 box is present and
        // its parser yields a count.
        if (auto config = find_box(s->children, ac3 ? "dac3" : "dec3"))
            if (auto n = ac3 ? dac3_channels(*config) : dec3_channels(*config)) s->info.channels = *n;
        return s->info;
    }
    if (entry.is("mp4a")) {
        auto s = sound(p);
        if (!s) return std::nullopt;
        auto esds_box = find_esds(s->children);
        // Unlike the AC-3 path, a missing or unparsable esds drops the entry.
        if (!esds_box) return std::nullopt;
        auto esds = parse_esds(*esds_box);
        if (!esds) return std::nullopt;
        s->info.codec_id = mp4a_codec_id(esds->object_type);
        // Only AAC keeps the decoder-specific info as codec private data and takes its channels
        // from it; other object types keep the sound-field count.
        if (s->info.codec_id == "A_AAC") {
            s->info.codec_private.assign(esds->specific_info.begin(), esds->specific_info.end());
            if (auto n = aac_config_channels(esds->specific_info)) s->info.channels = *n;
        }
        return s->info;
    }
    // Every type not matched above reaches this point, so read_sample_entry returns a value for
    // it, with zero size and channels.
    SampleEntryInfo info;
    if (entry.is("tx3g")) {
        info.codec_id = "S_TEXT/TX3G";
        info.is_text = true;
    } else {
        info.codec_id = "MP4/" + four_chars(entry);
    }
    return info;
}

}  // namespace mp4r
