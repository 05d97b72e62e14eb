/*
 * Builds the JSON track list the converter offers, from the readers' track records. Each audio
 * track becomes an item with a codec family, a channel-layout word, its default flag and its name.
 * Each subtitle track becomes an item with an FFmpeg-style codec name, whether it is text, and its
 * forced and default flags. The conversion helpers do the JSON formatting, and the input order of
 * both lists is kept.
 */
#include "convert/track_list.hpp"

#include <string_view>
#include <vector>

#include "convert/protocol.hpp"

namespace convert {

namespace {

// Prefix matches catch codec ids that carry a suffix, e.g. "A_AAC/MPEG4/LC" gives "aac", while
// E-AC-3 and MP3 must match exactly; "A_EAC3" does not start with "A_AC3", so it is not mistaken
// for "ac3".
std::string audio_codec(std::string_view id) {
    if (id.starts_with("A_AAC")) return "aac";
    if (id.starts_with("A_AC3")) return "ac3";
    if (id == "A_EAC3") return "eac3";
    if (id == "A_MPEG/L3") return "mp3";
    // Not a family the converter plays, so never a candidate; named as it is.
    return std::string(id);
}

// Only the four usual counts get a name; any other count is spelled out, e.g. 3 gives "3 channels"
// and 0 gives "0 channels".
std::string layout(std::uint32_t channels) {
    switch (channels) {
        case 1: return "mono";
        case 2: return "stereo";
        case 6: return "5.1";
        case 8: return "7.1";
        default: return std::to_string(channels) + " channels";
    }
}

// Matroska subtitle codec ids by the names FFmpeg gives them, so that both
// back ends describe a track alike.
std::string subtitle_codec(std::string_view id) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"S_VOBSUB", "dvd_subtitle"}, {"S_HDMV/PGS", "hdmv_pgs_subtitle"}, {"S_TEXT/UTF8", "subrip"},
        {"S_TEXT/ASCII", "subrip"},   {"S_TEXT/ASS", "ass"},               {"S_TEXT/SSA", "ssa"},
        {"S_TEXT/TX3G", "mov_text"},  {"S_TEXT/WEBVTT", "webvtt"},
    };
    // Linear scan over eight pairs; an id not listed, such as "S_DVBSUB", comes back unchanged.
    for (const auto& [from, to] : names)
        if (id == from) return std::string(to);
    return std::string(id);
}

}  // namespace

bool is_text_subtitle(const media::Track& track) {
    static constexpr std::string_view text_ids[] = {"S_TEXT/UTF8", "S_TEXT/ASCII", "S_TEXT/ASS",
                                                    "S_TEXT/SSA",  "S_TEXT/TX3G",  "S_TEXT/WEBVTT"};
    // The compressed flag is checked before the codec, so a compressed track never counts as text,
    // even one with a text codec id.
    if (track.compressed) return false;
    for (auto id : text_ids)
        if (track.codec_id == id) return true;
    return false;
}

std::string audio_track_json(const media::Track& track) {
    return conversion::track_item(conversion::audio_item_fields(track.language, audio_codec(track.codec_id),
                                                                layout(track.channels), track.flag_default),
                                  track.name);
}

std::string subtitle_track_json(const media::Track& track) {
    // The text flag comes from is_text_subtitle, so what is marked offerable matches what the side
    // file can carry.
    return conversion::track_item(conversion::subtitle_item_fields(track.language, subtitle_codec(track.codec_id),
                                                                   is_text_subtitle(track), track.flag_forced,
                                                                   track.flag_default),
                                  track.name);
}

// Items are built one per track in span order, so the list keeps the caller's audio ranking and
// the file order of subtitles.
std::string tracks_json(std::span<const media::Track> audio, std::span<const media::Track> subtitles) {
    std::vector<std::string> audio_items, subtitle_items;
    for (const auto& t : audio) audio_items.push_back(audio_track_json(t));
    for (const auto& t : subtitles) subtitle_items.push_back(subtitle_track_json(t));
    return conversion::track_list(audio_items, subtitle_items);
}

}  // namespace convert
