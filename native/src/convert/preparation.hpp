// Preparing a conversion: opening the film with the Matroska or MP4 reader,
// refusing what the page cannot play with a sentence it shows, choosing the
// tracks, starting at the requested time, and producing the first output
// (initialisation segment and first fragments) before the answer starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "convert/mkv_start.hpp"
#include "convert/session.hpp"
#include "ends.hpp"
#include "media/retrying_reader.hpp"

namespace convert {

// What the request asks for (already read and checked: t finite and not
// negative, d finite and above 0).
struct ConvertParams {
    double t = 0;
    std::optional<double> d;
    std::uint64_t a = 0;
    std::optional<std::uint64_t> s;
    std::uint32_t audio_mask = 31;
};

struct PrepareOptions {
    media::SleepFn sleep = media::real_sleep();  // the pause before the second open
    bool side_files = true;                      // off: subtitles are never written
    StartBounds without_cues;                    // a Matroska start at a time without cues
    mkv::ReopenRules reopens;                    // passing large elements while a Matroska film plays
    std::function<bool()> gone;                  // true once nobody waits for the film (no second open)
};

using Prepared = std::variant<std::unique_ptr<ConvertSession>, ConvertError>;

Prepared prepare_conversion(std::shared_ptr<ends::Source> source, const std::string& url, const ConvertParams& params,
                            const PrepareOptions& options = {});

// The address up to its first "?", in ASCII lower case, ends with ".mp4",
// ".m4v" or ".mov" (and is longer than 3 bytes).
bool is_mp4_family(std::string_view url);
// The same test for ".mkv".
bool is_matroska(std::string_view url);

// The codec ids of the audio tracks, in file order.
std::vector<std::string> audio_codec_ids(const std::vector<media::Track>& tracks);

// The sentence for a failed open, by the status the provider answered.
std::string open_refusal_message(std::string_view error_text);

// An AAC track's AudioSpecificConfig (from its codec private data, or made
// from its codec id, rate and channels) and the sample rate it states.
struct AacConfig {
    media::Bytes config;
    std::uint32_t sample_rate = 0;
};
AacConfig aac_config(const media::Track& track);

}  // namespace convert
