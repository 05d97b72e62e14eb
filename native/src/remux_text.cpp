// The FFmpeg remuxer's reading of FFmpeg's error stream: the duration line,
// the input's stream lines and the log kept for failures.
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "conversion_protocol.hpp"
#include "remux.hpp"
#include "server/log.hpp"
#include "util/utf8.hpp"

namespace remux {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The item being described while its metadata lines follow.
struct OpenItem {
    bool audio = false;
    std::string fields;
    std::string title;
};

void push_track_json(std::optional<OpenItem>& open, std::vector<std::string>& audio, std::vector<std::string>& subs) {
    if (!open) return;
    (open->audio ? audio : subs).push_back(conversion::track_item(open->fields, open->title));
    open.reset();
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + sep.size());
    }
    return parts;
}

std::string_view up_to_blank(std::string_view s) { return s.substr(0, s.find(' ')); }

}  // namespace

std::optional<double> parse_duration_line(std::string_view line) {
    constexpr std::string_view key = "Duration: ";
    auto rest = trim_start(line);
    if (!rest.starts_with(key)) return std::nullopt;
    rest.remove_prefix(key.size());
    rest = rest.substr(0, rest.find(','));
    auto parts = split(rest, ":");
    if (parts.size() < 3) return std::nullopt;
    auto h = conversion::parse_decimal(parts[0]);
    auto m = conversion::parse_decimal(parts[1]);
    auto s = conversion::parse_decimal(parts[2]);
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600 + *m * 60 + *s;
}

std::string ffmpeg_tracks_json(const std::vector<std::string>& header_lines) {
    std::vector<std::string> audio, subs;
    std::optional<OpenItem> open;
    for (const std::string& raw : header_lines) {
        std::string_view l = trim_start(raw);
        if (l.empty()) continue;
        if (l.starts_with("Stream #0:")) {
            push_track_json(open, audio, subs);
            std::string_view r = l.substr(10);
            auto sep = r.find(": ");
            if (sep == std::string_view::npos) continue;
            std::string_view head = r.substr(0, sep), rest = r.substr(sep + 2);
            std::string_view lang;
            if (auto paren = head.find('('); paren != std::string_view::npos) {
                lang = head.substr(paren + 1);
                lang = lang.substr(0, lang.find(')'));
            }
            const bool is_default = rest.find("(default)") != std::string_view::npos;
            if (rest.starts_with("Audio: ")) {
                auto parts = split(rest.substr(7), ", ");
                auto codec = up_to_blank(parts[0]);
                std::string_view layout = parts.size() >= 3 ? up_to_blank(parts[2]) : std::string_view();
                open = OpenItem{true, conversion::audio_item_fields(lang, codec, layout, is_default), {}};
            } else if (rest.starts_with("Subtitle: ")) {
                auto after = rest.substr(10);
                auto codec = after.substr(0, after.find_first_of(", "));
                static constexpr std::string_view text_codecs[] = {"srt", "ass", "ssa", "text",
                                                                   "subrip", "webvtt", "mov_text"};
                bool text = false;
                for (auto t : text_codecs) text = text || codec == t;
                const bool forced = rest.find("(forced)") != std::string_view::npos;
                open = OpenItem{false, conversion::subtitle_item_fields(lang, codec, text, forced, is_default), {}};
            }
            continue;
        }
        if (l.starts_with("title")) {
            auto t = trim_start(l.substr(5));
            if (!t.empty() && open && t.front() == ':') {
                if (open->title.empty()) open->title = std::string(trim(t.substr(1)));
                continue;
            }
        }
        if (l.starts_with("Metadata")) continue;
        if (raw.starts_with("      ")) continue;
        push_track_json(open, audio, subs);
    }
    push_track_json(open, audio, subs);
    return conversion::track_list(audio, subs);
}

void record_log_line(FfmpegLog& log, std::string line, bool progress) {
    if (!log.duration) log.duration = parse_duration_line(line);
    if (!log.header_done) {
        if (line.starts_with("Output #0") || line.starts_with("Stream mapping")) log.header_done = true;
        else log.header_lines.push_back(line);
    } else if (!log.input.empty() && line.starts_with(log.input) &&
               std::string_view(line).substr(log.input.size()).starts_with(": ") &&
               !std::string_view(line).substr(log.input.size() + 2).starts_with("corrupt ")) {
        // Once it converts, FFmpeg names its input at the start of a line for
        // a read that failed, or to warn of a corrupt frame or packet (and it
        // goes on). Before, such lines are notes on opening, as "could not
        // seek to position".
        log.input_failed = true;
    }
    // Progress lines come every half second for as long as the film plays:
    // each one takes the place of the one before, so the tail keeps the
    // lines that say what happened.
    if (log.tail_overwritable && !log.tail.empty()) {
        log.tail.back() = std::move(line);
    } else {
        log.tail.push_back(std::move(line));
        if (log.tail.size() > kTailLines) log.tail.pop_front();
    }
    log.tail_overwritable = progress;
}

void ffmpeg_log_reader(SharedLog log, platform::UniqueFd err) {
    try {
        std::string pending;
        char buf[kErrorBuffer];
        // FFmpeg writes metadata bytes as they are (a Latin-1 title, say):
        // such a line is kept with U+FFFD for what is not UTF-8.
        auto take = [&](std::string_view line, bool progress) {
            std::string text = util::utf8_lossy(line);
            auto lock = log->lock();  // used even when marked: the reader goes on regardless
            record_log_line(*lock, std::move(text), progress);
        };
        for (;;) {
            ssize_t n = ::read(err.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0 && !pending.empty()) take(pending, false);
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                const char c = pending[i];
                if (c == '\n') {
                    take(std::string_view(pending).substr(start, i - start), false);
                    start = i + 1;
                } else if (c == '\r') {
                    // A carriage return and line feed end one line; whether
                    // a carriage return at the very end is one of those, the
                    // next read tells.
                    if (i + 1 == pending.size()) break;
                    const bool crlf = pending[i + 1] == '\n';
                    take(std::string_view(pending).substr(start, i - start), !crlf);
                    if (crlf) ++i;
                    start = i + 1;
                }
            }
            pending.erase(0, start);
            if (pending.size() > kMaxMessageLine) {
                take(pending, false);
                pending.clear();
            }
        }
    } catch (const std::exception& e) {
        server::log_line(std::string("remux: reading ffmpeg's messages failed: ") + e.what());
    }
    auto lock = log->lock();
    lock->stream_ended = true;
}

}  // namespace remux
