/*
 * Reads and writes the conversion request and answer. Start time and length are parsed strictly as
 * finite decimals, and the audio list becomes a bit mask. Session ids come from random bytes in
 * hex, and a provider failure's status is mapped to a sentence for the page. The track list is
 * built as JSON, and the success headers carry codecs, tracks, session and duration.
 */
#include "convert/protocol.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/random.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"
#include "server/upstream.hpp"
#include "util/number.hpp"

namespace conversion {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters are folded, and strings of different lengths never match.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_white(std::string_view v) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && white(v.front())) v.remove_prefix(1);
    while (!v.empty() && white(v.back())) v.remove_suffix(1);
    return v;
}

}  // namespace

// Accepts an optional sign, then digits with an optional fraction (at least one digit in all),
// then an optional exponent with at least one digit, and nothing else, not even spaces. So ".5"
// gives 0.5 and "5." gives 5, while "1e" and " 1" give nothing. The sign is taken off before
// from_chars and applied at the end.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // The words are part of the grammar, but never finite.
    if (iequals_ascii(rest, "inf") || iequals_ascii(rest, "infinity") || iequals_ascii(rest, "nan"))
        return std::nullopt;
    std::size_t i = 0, digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != rest.size()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // "1e-400" reads as 0, while "1e400" is refused.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range is infinite (refused), unless the exponent is
        // negative: then the value is too small and reads as 0.
        auto e = rest.find_first_of("eE");
        if (e == std::string_view::npos || e + 1 >= rest.size() || rest[e + 1] != '-') return std::nullopt;
        value = 0;
    } else if (ec != std::errc() || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    auto v = util::parse_unsigned(text);
    // Values above 4294967295 are refused rather than cut.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return util::parse_unsigned(text); }

// A start that is missing, unreadable or negative becomes 0.
double start_seconds(const std::optional<std::string>& value) {
    if (!value) return 0;
    auto t = parse_decimal(*value);
    return t && *t >= 0 ? *t : 0;
}

// Only a length above 0 is kept.
std::optional<double> play_length(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto d = parse_decimal(*value);
    if (d && *d > 0) return d;
    return std::nullopt;
}

// A missing parameter allows all five kinds. A present one allows only the exact lower-case names
// among its comma pieces, after spaces are trimmed: "aac, mp3" gives AAC and MP3, and an empty
// string gives 0.
std::uint32_t audio_mask(const std::optional<std::string>& value) {
    if (!value) return kAudioAac | kAudioAc3 | kAudioEac3 | kAudioMp3 | kAudioFlac;
    std::uint32_t mask = 0;
    std::string_view rest = *value;
    for (;;) {
        auto comma = rest.find(',');
        auto piece = trim_white(rest.substr(0, comma));
        if (piece == "aac") mask |= kAudioAac;
        else if (piece == "ac3") mask |= kAudioAc3;
        else if (piece == "eac3") mask |= kAudioEac3;
        else if (piece == "mp3") mask |= kAudioMp3;
        else if (piece == "flac") mask |= kAudioFlac;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return mask;
}

// Eight random bytes, written in hex.
std::string new_session_id() {
    std::array<unsigned char, 8> bytes{};
    (void)platform::os_random(bytes);
    std::string out;
    server::append_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
    return out;
}

std::string previous_connection_sentence(int status) {
    return "Your provider refused this film (error " + std::to_string(status) +
           "). If your account allows one connection at a time, it may still count the last one: try again in a "
           "few seconds.";
}

// Finds the first ": status code " and needs exactly three digits after it, so "x: status code
// 429" gives 429 and "x: status code 40" gives no sentence. The previous-connection note outranks
// every status. Statuses not handled below give no sentence, so callers fall back to their own.
std::optional<std::string> refusal_sentence(std::string_view failure) {
    // "{address}: status code N": addresses hold no blank.
    constexpr std::string_view kStatus = ": status code ";
    const auto at = failure.find(kStatus);
    if (at == std::string_view::npos) return std::nullopt;
    const auto digits = failure.substr(at + kStatus.size(), 3);
    if (digits.size() != 3 || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    const int status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    if (failure.find(server::kPreviousConnectionNote) != std::string_view::npos)
        return previous_connection_sentence(status);
    if (status == 403) {
        return "Your provider doesn't have this video available right now (error 403). Try another version of it, "
               "or try again later.";
    }
    // As the page tells a refused direct stream.
    for (const int refusal : {401, 406, 429, 458, 509}) {
        if (status == refusal) {
            return "Your provider refused this video (error " + std::to_string(status) +
                   "). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.";
        }
    }
    return std::nullopt;
}

// Quotes and backslashes are escaped, and control bytes become spaces. Bytes from 0x80 up pass
// unchanged, so UTF-8 text survives.
std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20) out += ' ';
        else out += ch;
    }
    return out;
}

std::string audio_item_fields(std::string_view lang, std::string_view codec, std::string_view layout, bool is_default) {
    return "\"lang\":\"" + json_escape(lang) + "\",\"codec\":\"" + json_escape(codec) + "\",\"layout\":\"" +
           json_escape(layout) + "\",\"default\":" + (is_default ? "true" : "false");
}

std::string subtitle_item_fields(std::string_view lang, std::string_view codec, bool text, bool forced,
                                 bool is_default) {
    return "\"lang\":\"" + json_escape(lang) + "\",\"codec\":\"" + json_escape(codec) +
           "\",\"text\":" + (text ? "true" : "false") + ",\"forced\":" + (forced ? "true" : "false") +
           ",\"default\":" + (is_default ? "true" : "false");
}

std::string track_item(std::string_view fields, std::string_view title) {
    std::string out = "{";
    out += fields;
    out += ",\"title\":\"";
    out += json_escape(title);
    out += "\"}";
    return out;
}

// Builds {"audio":[…],"subs":[…]} from items already written by track_item.
std::string track_list(const std::vector<std::string>& audio, const std::vector<std::string>& subs) {
    auto join = [](const std::vector<std::string>& items) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            out += items[i];
        }
        return out;
    };
    return "{\"audio\":[" + join(audio) + "],\"subs\":[" + join(subs) + "]}";
}

// The track JSON is form-encoded so it fits in a header value. Access-Control-Expose-Headers lets
// page script read the custom headers, and X-Duration is sent only when a duration is known.
platform::http::Headers success_headers(std::string_view codecs, std::string_view tracks_json,
                                        std::string_view session, std::optional<double> duration) {
    platform::http::Headers h;
    h.emplace_back("Content-Type", "video/mp4");
    h.emplace_back("Cache-Control", "no-store");
    h.emplace_back("X-Codecs", std::string(codecs));
    h.emplace_back("Access-Control-Expose-Headers", "X-Codecs, X-Duration, X-Tracks, X-Session");
    std::string tracks;
    platform::url::form_encode_append(tracks, tracks_json);
    h.emplace_back("X-Tracks", std::move(tracks));
    h.emplace_back("X-Session", std::string(session));
    if (duration) h.emplace_back("X-Duration", fixed_decimals(*duration, 3));
    return h;
}

std::string fixed_decimals(double value, int decimals) {
    // to_chars, unlike printf, ignores the locale that the window toolkit sets.
    // Room for the largest double written out in full: a sign, 309 digits,
    // the point and the decimals.
    std::string buf(320 + static_cast<std::size_t>(std::max(decimals, 0)), '\0');
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    // On failure, "0" is returned. For example, 5400.5 with 3 decimals gives "5400.500".
    if (ec != std::errc()) return "0";
    buf.resize(static_cast<std::size_t>(end - buf.data()));
    return buf;
}

}  // namespace conversion
