/*
 * Reads one trak into a TrakInfo. track_id takes the tkhd track ID, media_header takes the mdhd
 * timescale and language, and track_type maps the hdlr handler to a track kind. The first stsd
 * sample entry then goes through read_sample_entry, and a failure at any step drops the whole
 * track. The stbl bytes and the media timescale are handed on, so the sample index can be built
 * later.
 */
#include "mp4r/trak.hpp"

#include "mp4r/boxes.hpp"
#include "mp4r/sample_entry.hpp"

namespace mp4r {

namespace {

std::optional<std::uint64_t> track_id(Bytes trak) {
    auto tkhd = find_box(trak, "tkhd");
    if (!tkhd || tkhd->empty()) return std::nullopt;
    // Version 1 has 64-bit times, which moves the 32-bit track_ID from 12 to 20; the minimum size
    // covers that field.
    const bool wide = (*tkhd)[0] == 1;
    if (tkhd->size() < (wide ? 24u : 16u)) return std::nullopt;
    return be32(*tkhd, wide ? 20 : 12);
}

struct MediaHeader {
    std::uint32_t timescale = 0;
    std::string language;
};

std::optional<MediaHeader> media_header(Bytes mdia) {
    auto mdhd = find_box(mdia, "mdhd");
    if (!mdhd || mdhd->empty()) return std::nullopt;
    const bool wide = (*mdhd)[0] == 1;
    if (mdhd->size() < (wide ? 24u : 16u)) return std::nullopt;
    // The timescale follows the same version shift, at 12 or 20, and the packed language follows
    // it too, at 20 or 32.
    MediaHeader h{be32(*mdhd, wide ? 20 : 12), default_language()};
    const std::size_t at = wide ? 32 : 20;
    if (holds(*mdhd, at, 2)) {
        // Three 5-bit letters, each stored less 0x60; the top bit is padding.
        const std::uint16_t packed = be16(*mdhd, at);
        std::string text;
        // For example, 0x55C4 splits into 21, 14 and 4, which plus 0x60 give "und". A zero field
        // gives '`' characters, which fail the check, so the language falls back to "und".
        for (int shift : {10, 5, 0}) text += static_cast<char>(((packed >> shift) & 0x1F) + 0x60);
        h.language = keep_lowercase_language(std::move(text)).value_or(default_language());
    }
    return h;
}

std::optional<std::uint64_t> track_type(Bytes mdia) {
    auto hdlr = find_box(mdia, "hdlr");
    // The handler type sits at 8, after version, flags and a 4-byte field, so 12 bytes are needed.
    if (!hdlr || hdlr->size() <= 11) return std::nullopt;
    const std::string_view handler(reinterpret_cast<const char*>(hdlr->data()) + 8, 4);
    if (handler == "vide") return media::kTrackVideo;
    if (handler == "soun") return media::kTrackAudio;
    // Any other handler drops the track.
    if (handler == "sbtl" || handler == "subt" || handler == "text") return media::kTrackSubtitle;
    return std::nullopt;
}

}  // namespace

std::string default_language() { return "und"; }

std::optional<std::string> keep_lowercase_language(std::string text) {
    // Empty text passes unchanged, since the loop never runs.
    for (char c : text)
        if (c < 'a' || c > 'z') return std::nullopt;
    return text;
}

std::optional<TrakInfo> read_trak(Bytes trak) {
    auto number = track_id(trak);
    if (!number) return std::nullopt;
    auto mdia = find_box(trak, "mdia");
    if (!mdia) return std::nullopt;
    auto header = media_header(*mdia);
    // A zero timescale is refused here; sample times and durations are later divided by it.
    if (!header || header->timescale == 0) return std::nullopt;
    auto type = track_type(*mdia);
    if (!type) return std::nullopt;
    auto stbl = find_stbl(*mdia);
    if (!stbl) return std::nullopt;
    auto stsd = find_box(*stbl, "stsd");
    if (!stsd || stsd->size() <= 7) return std::nullopt;
    // Version, flags and entry count; only the first entry is used.
    Bytes entries = stsd->subspan(8);
    auto entry = next_box(entries);
    if (!entry) return std::nullopt;
    auto codec = read_sample_entry(*entry);
    if (!codec) return std::nullopt;

    TrakInfo info;
    media::Track& t = info.track;
    t.codec_id = std::move(codec->codec_id);
    t.codec_private = std::move(codec->codec_private);
    t.language = std::move(header->language);
    t.number = *number;
    t.track_type = *type;
    t.sampling_frequency = codec->sampling_frequency;
    t.pixel_width = codec->width;
    t.pixel_height = codec->height;
    t.channels = codec->channels;
    // Always false here; TrakInfo leaves the choice to the caller.
    t.flag_default = false;
    info.stbl = *stbl;
    info.media_timescale = header->timescale;
    info.is_text = codec->is_text;
    return info;
}

}  // namespace mp4r
