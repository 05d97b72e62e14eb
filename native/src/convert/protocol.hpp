// What both conversion back ends of /remux/ share: how query values are
// read, the session identifier, the track list text and the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.hpp"

namespace conversion {

// Answer bodies the page shows as they are.
inline constexpr std::string_view kBadUrl = "Missing or invalid url";
inline constexpr std::string_view kNoConverter = "This build cannot convert this video";
inline constexpr std::string_view kConverterDidNotStart = "Could not start the converter";
inline constexpr std::string_view kNotConverted = "This video could not be converted";

// A read of a one-connection account that the provider went on refusing
// while the helper waited for it to free the account's previous
// connection: the provider's status, and what may be why.
std::string previous_connection_sentence(int status);

// The page's sentence for a provider read that failed with `failure` (its
// text, "… status code N …" for a refusal): a refusal that outlasted that
// wait, or one whose status says what the provider did; none for others.
std::optional<std::string> refusal_sentence(std::string_view failure);

// A decimal number: optional sign, digits with an optional fraction and an
// optional exponent, nothing else. Infinity and not-a-number spellings are
// read but refused, as is anything that overflows.
std::optional<double> parse_decimal(std::string_view text);

// An optional "+" and one or more decimal digits that fit the width.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Start position `t`: finite and not below 0, else 0.
double start_seconds(const std::optional<std::string>& value);
// Length `d`: finite and above 0, else none.
std::optional<double> play_length(const std::optional<std::string>& value);

// Audio families of `snd`.
inline constexpr std::uint32_t kAudioAac = 1, kAudioAc3 = 2, kAudioEac3 = 4, kAudioMp3 = 8, kAudioFlac = 16;
// Absent: all five families; otherwise the recognised pieces of the comma list.
std::uint32_t audio_mask(const std::optional<std::string>& value);

// Eight random bytes as 16 lower-case hexadecimal digits; a failing random
// source leaves zeros.
std::string new_session_id();

// Quote and backslash escaped, control characters as a blank, all else as is.
std::string json_escape(std::string_view text);

// The fields of one track-list item, without braces and title.
std::string audio_item_fields(std::string_view lang, std::string_view codec, std::string_view layout, bool is_default);
std::string subtitle_item_fields(std::string_view lang, std::string_view codec, bool text, bool forced,
                                 bool is_default);
// A complete item: the fields and the escaped title.
std::string track_item(std::string_view fields, std::string_view title);
// {"audio":[...],"subs":[...]} of complete items.
std::string track_list(const std::vector<std::string>& audio, const std::vector<std::string>& subs);

// `value` with exactly `decimals` decimals, whatever the locale.
std::string fixed_decimals(double value, int decimals);

// The headers of a successful /remux/ answer, in their order.
platform::http::Headers success_headers(std::string_view codecs, std::string_view tracks_json,
                                        std::string_view session, std::optional<double> duration);

}  // namespace conversion
