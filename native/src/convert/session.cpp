/*
 * Maps Matroska audio codec ids to the families the converter handles, turns a source failure into
 * a refusal for the page, lists the output tracks' codec strings and converts seconds into source
 * ticks.
 */
#include "convert/session.hpp"

#include <cmath>
#include <limits>

#include "mp4/codec_string.hpp"

namespace convert {

AudioKind audio_codec_kind(std::string_view codec_id) {
    // Any id that begins with A_AAC counts, whatever follows.
    if (codec_id.starts_with("A_AAC")) return AudioKind::Aac;
    if (codec_id == "A_AC3" || codec_id == "A_AC3/BSID9" || codec_id == "A_AC3/BSID10") return AudioKind::Ac3;
    if (codec_id == "A_EAC3") return AudioKind::Eac3;
    if (codec_id == "A_MPEG/L3") return AudioKind::Mp3;
    return AudioKind::Unknown;
}

// The source's own message goes to the log; the page is shown kNotLoaded.
ConvertError load_error(const util::Error& error) { return {error.message, std::string(kNotLoaded)}; }

std::optional<mp4::InitTrack> audio_init_track(const AudioState& audio) { return audio.init; }

std::vector<std::string> codec_strings(std::span<const mp4::InitTrack> tracks) {
    std::vector<std::string> out;
    out.reserve(tracks.size());
    for (const auto& t : tracks) out.push_back(mp4::writer_codec_string(t));
    return out;
}

std::int64_t seconds_to_ticks(double seconds, std::uint64_t tick_ns) {
    // 2.5 s with tick_ns 1,000,000 gives 2500 ticks.
    const double ticks = seconds * 1e9 / static_cast<double>(tick_ns);
    if (std::isnan(ticks)) return 0;
    // 2^63 as a double; anything at or beyond it saturates.
    if (ticks >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (ticks <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // The cast truncates toward zero: 0.0015 s at 1 ms ticks gives 1.
    return static_cast<std::int64_t>(ticks);
}

}  // namespace convert
