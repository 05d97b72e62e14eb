/*
 * Turns one subtitle frame into a WebVTT cue block. cue_block works out the start and end in
 * nanoseconds with 128-bit integers and decodes the payload as lossy UTF-8. ASS events go through
 * ass_dialogue_text; other text only has CRLF folded to LF. The text is then split by cue_lines,
 * and the times are formatted with rounded_ms and vtt_time. trim_end decodes UTF-8, so multi-byte
 * white space is trimmed as well as ASCII.
 */
#include "convert/webvtt_cues.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "util/utf8.hpp"

namespace convert {

namespace {

// `line` without its trailing Unicode white space.
std::string_view trim_end(std::string_view line) {
    // Example: for "ab \t", end stops at 2, so "ab" is returned; a line that is all white space
    // gives 0 and so an empty view.
    std::size_t end = 0;  // just past the last character that is not white space
    for (std::size_t i = 0; i < line.size();) {
        auto c = util::decode_utf8_at(line, i);
        // A byte sequence that does not decode counts as content, so it is never trimmed away.
        if (!c.ok || !util::is_white_space(c.cp)) end = i + c.len;
        i += c.len;
    }
    return line.substr(0, end);
}

}  // namespace

std::vector<std::string> cue_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (true) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A carriage return is dropped only when a line feed ended the line; a lone CR on the last
        // line is left to trim_end.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_end(line);
        // Lines that are empty after trimming are skipped, but leading white space is kept, e.g.
        // "a\n\n  b" gives ["a", "  b"].
        if (!line.empty()) lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string ass_dialogue_text(std::string_view event) {
    std::size_t pos = 0;
    // The text is whatever follows the eighth comma, so commas inside the text survive, e.g.
    // "1,0,Default,,0,0,0,,Hi, there" gives "Hi, there".
    for (int commas = 0; commas < 8; ++commas) {
        auto c = event.find(',', pos);
        if (c == std::string_view::npos) return {};
        pos = c + 1;
    }
    std::string plain;
    bool in_block = false;
    // Everything from '{' to the next '}' is dropped; a block that is never closed drops the rest
    // of the line.
    for (char ch : event.substr(pos)) {
        if (in_block) {
            if (ch == '}') in_block = false;
            continue;
        }
        if (ch == '{') {
            in_block = true;
        } else if (ch == '&') {
            plain += "&amp;";
        } else if (ch == '<') {
            plain += "&lt;";
        } else {
            plain += ch;
        }
    }
    std::string out;
    out.reserve(plain.size());
    // The backslash codes are handled in a second pass over the escaped text, so codes inside
    // dropped override blocks never reach it. Other backslash pairs, such as "\i", and a trailing
    // backslash are copied as they are.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain[i] == '\\' && i + 1 < plain.size()) {
            char next = plain[i + 1];
            if (next == 'N' || next == 'n') {
                out += '\n';
                ++i;
                continue;
            }
            if (next == 'h') {
                out += ' ';
                ++i;
                continue;
            }
        }
        out += plain[i];
    }
    return out;
}

std::string vtt_time(std::int64_t ms) {
    // Negative times are clamped to zero before the unsigned arithmetic.
    const auto total = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
    char buf[48];
    // Example: 3723004 ms gives hours 1, minutes 62 % 60 = 2, seconds 3723 % 60 = 3 and 4 ms, so
    // "01:02:03.004". The 48-byte buffer holds even a 20-digit hour count.
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%03llu",
                  static_cast<unsigned long long>(total / 3'600'000),
                  static_cast<unsigned long long>(total / 60'000 % 60),
                  static_cast<unsigned long long>(total / 1000 % 60), static_cast<unsigned long long>(total % 1000));
    return buf;
}

std::int64_t rounded_ms(__int128 ns) {
    // Rounds the magnitude and then restores the sign: 1500000 ns gives 2, -1500000 gives -2, and
    // 1499999 gives 1.
    const __int128 ms = ns < 0 ? -((-ns + 500'000) / 1'000'000) : (ns + 500'000) / 1'000'000;
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    // The result is clamped to ±INT64_MAX, so every int128 input maps to a valid int64.
    return static_cast<std::int64_t>(ms > kMax ? kMax : ms < -kMax ? -kMax : ms);
}

std::optional<std::string> cue_block(const media::Frame& frame, std::uint64_t tick_ns, bool is_ass) {
    // Each product fits 128 bits; times of a damaged file are held far below
    // the range's end (still far beyond what a cue time can show), so the
    // sum fits too.
    constexpr __int128 kFar = static_cast<__int128>(1) << 100;
    // A 64-bit tick times a 64-bit timestamp always fits in 128 bits; capping at kFar keeps the
    // later addition in range, and negative starts pass through unchanged.
    const __int128 start = std::min(static_cast<__int128>(tick_ns) * frame.timestamp, kFar);
    // A frame without a duration gets 4000000000 ns, i.e. a four-second cue.
    const unsigned __int128 length = frame.duration
                                         ? static_cast<unsigned __int128>(tick_ns) * *frame.duration
                                         : static_cast<unsigned __int128>(4'000'000'000);
    // Both terms are at most 2^100, so the end is at most 2^101 and cannot overflow.
    const __int128 end = start + static_cast<__int128>(std::min<unsigned __int128>(length, kFar));
    std::string text = util::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(frame.data.data()), frame.data.size()));
    if (is_ass) {
        text = ass_dialogue_text(text);
    } else {
        std::string unix;
        unix.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) unix += text[i];
        text = std::move(unix);
    }
    auto lines = cue_lines(text);
    // The text is prepared before the time check, but either test alone drops the cue: no visible
    // line, or a negative start.
    if (lines.empty() || start < 0) return std::nullopt;
    // Example: tick_ns 1000000, timestamp 1500 and duration 2000 give "00:00:01.500 -->
    // 00:00:03.500".
    std::string block = vtt_time(rounded_ms(start)) + " --> " + vtt_time(rounded_ms(end)) + "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) block += '\n';
        block += lines[i];
    }
    block += "\n\n";
    return block;
}

}  // namespace convert
