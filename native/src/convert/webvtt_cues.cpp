#include "convert/webvtt_cues.hpp"

#include <cmath>
#include <cstdio>

#include "util/utf8.hpp"

namespace convert {

namespace {

// `line` without its trailing Unicode white space.
std::string_view trim_end(std::string_view line) {
    std::size_t end = 0;  // just past the last character that is not white space
    for (std::size_t i = 0; i < line.size();) {
        auto c = util::decode_utf8_at(line, i);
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
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_end(line);
        if (!line.empty()) lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string ass_dialogue_text(std::string_view event) {
    std::size_t pos = 0;
    for (int commas = 0; commas < 8; ++commas) {
        auto c = event.find(',', pos);
        if (c == std::string_view::npos) return {};
        pos = c + 1;
    }
    std::string plain;
    bool in_block = false;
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

std::string vtt_time(double seconds) {
    double ms = std::round(seconds * 1000.0);  // half away from zero
    if (!(ms > 0)) ms = 0;
    // Beyond this the hours would not fit; no film is that long.
    if (ms > 9.2e18) ms = 9.2e18;
    auto total = static_cast<std::uint64_t>(ms);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%03llu",
                  static_cast<unsigned long long>(total / 3'600'000),
                  static_cast<unsigned long long>(total / 60'000 % 60),
                  static_cast<unsigned long long>(total / 1000 % 60), static_cast<unsigned long long>(total % 1000));
    return buf;
}

std::optional<std::string> cue_block(const media::Frame& frame, std::uint64_t tick_ns, bool is_ass) {
    const double scale = static_cast<double>(tick_ns) / 1e9;
    const double start = scale * static_cast<double>(frame.timestamp);
    const double end = frame.duration ? start + scale * static_cast<double>(*frame.duration) : start + 4.0;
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
    if (lines.empty() || start < 0) return std::nullopt;
    std::string block = vtt_time(start) + " --> " + vtt_time(end) + "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) block += '\n';
        block += lines[i];
    }
    block += "\n\n";
    return block;
}

}  // namespace convert
