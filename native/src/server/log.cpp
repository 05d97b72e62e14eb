#include "server/log.hpp"

#include "platform/url.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <vector>

namespace server {

namespace {

// Past this the log starts over rather than grow without end.
constexpr std::uintmax_t kMaxLogBytes = 1024 * 1024;

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

std::size_t address_end(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '\'' || c == ')' || c == '<' || c == '>') break;
        auto d = util::decode_utf8_at(s, i);
        if (d.ok && util::is_white_space(d.cp)) break;
        i += d.len;
    }
    return i;
}

bool is_account_marker(std::string_view segment) {
    return segment == "live" || segment == "movie" || segment == "series" || segment == "timeshift";
}

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
    std::filesystem::path base;
    // LOCALAPPDATA wins even when empty (a relative log then); XDG and HOME are only fallbacks.
    if (const char* local = std::getenv("LOCALAPPDATA")) base = local;
    else if (auto xdg = env_path("XDG_DATA_HOME")) base = *xdg;
    else if (auto home = env_path("HOME")) base = *home / ".local" / "share";
    else return std::nullopt;
    return base / "Quorvellan" / "Logs" / "app.log";
}

namespace {

// The helper's routes that carry its token as their second segment.
bool is_token_route_segment(std::string_view segment) {
    return segment == "proxy" || segment == "remux" || segment == "subs" || segment == "warm" || segment == "__log";
}

bool is_token(std::string_view segment) {
    if (segment.size() != 32) return false;
    for (char c : segment)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Xtream's short stream form ends in the stream number, with or without an
// extension: "1234", "1234.ts".
bool is_stream_number(std::string_view segment) {
    std::size_t i = 0;
    while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9') ++i;
    if (i == 0) return false;
    if (i == segment.size()) return true;
    if (segment[i] != '.' || i + 1 == segment.size()) return false;
    for (++i; i < segment.size(); ++i) {
        auto c = static_cast<unsigned char>(segment[i]);
        if (!std::isalnum(c)) return false;
    }
    return true;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view lower_word) {
    if (text.size() - at < lower_word.size()) return false;
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// A root-relative helper address at `at`: "/proxy/" and the token, say.
bool is_helper_path_at(std::string_view text, std::size_t at) {
    if (text[at] != '/') return false;
    auto slash = text.find('/', at + 1);
    if (slash == std::string_view::npos || slash - at > 7) return false;
    return is_token_route_segment(text.substr(at + 1, slash - at - 1)) && is_token(text.substr(slash + 1, 32));
}

// Nested `url` values are redacted this deep; deeper ones are hidden whole.
constexpr int kMaxNesting = 4;

std::string redact_address(std::string_view address, int depth);

std::pair<std::string, std::string> redact_query_pair(std::string_view name, std::string_view value, int depth) {
    if (name == "token" || name == "username" || name == "password") return {std::string(name), "***"};
    // The helper's own addresses carry a provider address in `url`.
    if (name == "url" && (starts_with_ci(value, 0, "http://") || starts_with_ci(value, 0, "https://")))
        return {std::string(name), depth < kMaxNesting ? redact_address(value, depth + 1) : "***"};
    return {std::string(name), std::string(value)};
}

std::string redact_address(std::string_view address, int depth) {
    auto url = platform::url::parse(address);
    if (!url) return "(bad address)";

    // User information is an account too.
    if (url->has_userinfo) url->userinfo = url->userinfo.find(':') != std::string::npos ? "***:***" : "***";

    if (url->hierarchical_path() && !url->path.empty() && url->path.front() == '/') {
        std::vector<std::string> segments;
        std::string_view rest = std::string_view(url->path).substr(1);
        for (;;) {
            auto slash = rest.find('/');
            segments.emplace_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        bool changed = false;
        auto marker = std::find_if(segments.begin(), segments.end(), is_account_marker);
        if (marker != segments.end()) {
            // Xtream-style addresses carry user and password right after the marker.
            auto i = static_cast<std::size_t>(marker - segments.begin());
            if (i + 2 < segments.size()) segments[i + 1] = "***";
            if (i + 3 < segments.size()) segments[i + 2] = "***";
            changed = true;
        } else if (segments.size() == 3 && !segments[0].empty() && !segments[1].empty() &&
                   is_stream_number(segments[2])) {
            // The short form of the same: /USER/PASS/1234.
            segments[0] = segments[1] = "***";
            changed = true;
        }
        if (segments.size() >= 2 && is_token_route_segment(segments[0]) && is_token(segments[1])) {
            segments[1] = "***";
            changed = true;
        }
        if (changed) {
            url->path.clear();
            for (const auto& s : segments) url->path += "/" + s;
        }
    }

    if (url->query) {
        auto pairs = platform::url::form_decode(*url->query);
        if (!pairs.empty()) {
            for (auto& [name, value] : pairs) std::tie(name, value) = redact_query_pair(name, value, depth);
            url->query = platform::url::form_encode(pairs);
        }
    }
    return url->text();
}

}  // namespace

std::pair<std::string, std::string> redact_pair(std::string_view name, std::string_view value) {
    return redact_query_pair(name, value, 0);
}

std::string redact_url(std::string_view address) { return redact_address(address, 0); }

namespace {

// A percent-encoded http(s) address at `at`: "http" or "https", then ":",
// "/" and "/" each percent-encoded once or more ("%3A", "%253A", ...).
bool is_encoded_address_at(std::string_view text, std::size_t at) {
    std::size_t i = at;
    if (starts_with_ci(text, i, "https")) i += 5;
    else if (starts_with_ci(text, i, "http")) i += 4;
    else return false;
    for (std::string_view hex : {"3a", "2f", "2f"}) {
        if (i >= text.size() || text[i] != '%') return false;
        ++i;
        while (starts_with_ci(text, i, "25")) i += 2;
        if (!starts_with_ci(text, i, hex)) return false;
        i += 2;
    }
    return true;
}

std::string redact_text_at(std::string_view message, int depth) {
    std::string out;
    std::size_t pos = 0, copied = 0;
    while (pos < message.size()) {
        const bool absolute = starts_with_ci(message, pos, "http://") || starts_with_ci(message, pos, "https://");
        const bool encoded = !absolute && is_encoded_address_at(message, pos);
        if (!absolute && !encoded && !is_helper_path_at(message, pos)) {
            ++pos;
            continue;
        }
        out.append(message.substr(copied, pos - copied));
        auto end = address_end(message, pos);
        // An encoded address is a value in some query: "&" begins the next.
        if (encoded) end = std::min(end, message.find('&', pos));
        // Sentence punctuation after an address belongs to the sentence.
        while (end > pos + 1 && (message[end - 1] == ',' || message[end - 1] == '.' || message[end - 1] == ':')) --end;
        auto address = message.substr(pos, end - pos);
        if (absolute) {
            out += redact_url(address);
        } else if (encoded) {
            // Decoded one level and redacted as text (which finds the address,
            // or the next level of encoding), then encoded again.
            if (depth >= kMaxNesting) {
                out += "***";
            } else {
                platform::url::form_encode_append(out, redact_text_at(platform::url::percent_decode(address), depth + 1));
            }
        } else {
            // Read on the helper's own origin, then written without it again.
            constexpr std::string_view kOrigin = "http://x";
            auto redacted = redact_url(std::string(kOrigin) + std::string(address));
            out += redacted.starts_with(kOrigin) ? redacted.substr(kOrigin.size()) : redacted;
        }
        pos = copied = end;
    }
    out.append(message.substr(copied));
    return out;
}

}  // namespace

std::string redact_text(std::string_view message) { return redact_text_at(message, 0); }

std::string prepare_log_message(std::string_view message) {
    std::string redacted = redact_text(message);
    std::string out;
    out.reserve(redacted.size());
    for (char c : redacted) {
        if (c == '\n') out += " | ";
        else out += c;
    }
    return out;
}

void log_line(std::string_view message) {
    try {
        std::lock_guard lock(log_mutex());
        auto path = log_file_path();
        if (!path) return;
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        auto size = std::filesystem::file_size(*path, ec);
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
        if (!ec && size > kMaxLogBytes) flags |= O_TRUNC;
        Fd file{::open(path->c_str(), flags, 0644)};
        if (file.fd < 0) return;

        using namespace std::chrono;
        auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
        if (seconds < 0) seconds = 0;
        std::string line = std::to_string(seconds) + " " + prepare_log_message(message) + "\n";
        // One write with O_APPEND keeps lines from other processes whole.
        [[maybe_unused]] auto written = ::write(file.fd, line.data(), line.size());
    } catch (...) {
        // Logging must never take the program down.
    }
}

}  // namespace server
