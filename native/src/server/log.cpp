#include "server/log.hpp"

#include "platform/url.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

std::pair<std::string, std::string> redact_pair(std::string_view name, std::string_view value) {
    if (name == "token" || name == "username" || name == "password") return {std::string(name), "***"};
    return {std::string(name), std::string(value)};
}

std::string redact_url(std::string_view address) {
    auto url = platform::url::parse(address);
    if (!url) return "(bad address)";

    if (url->hierarchical_path() && !url->path.empty() && url->path.front() == '/') {
        std::vector<std::string> segments;
        std::string_view rest = std::string_view(url->path).substr(1);
        for (;;) {
            auto slash = rest.find('/');
            segments.emplace_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        auto marker = std::find_if(segments.begin(), segments.end(), is_account_marker);
        if (marker != segments.end()) {
            // Xtream-style addresses carry user and password right after the marker.
            auto i = static_cast<std::size_t>(marker - segments.begin());
            if (i + 2 < segments.size()) segments[i + 1] = "***";
            if (i + 3 < segments.size()) segments[i + 2] = "***";
            url->path.clear();
            for (const auto& s : segments) url->path += "/" + s;
        }
    }

    if (url->query) {
        auto pairs = platform::url::form_decode(*url->query);
        if (!pairs.empty()) {
            for (auto& [name, value] : pairs) std::tie(name, value) = redact_pair(name, value);
            url->query = platform::url::form_encode(pairs);
        }
    }
    return url->text();
}

std::string prepare_log_message(std::string_view message) {
    std::string redacted;
    std::size_t pos = 0;
    for (;;) {
        auto start = std::min(message.find("http://", pos), message.find("https://", pos));
        if (start == std::string_view::npos) {
            redacted.append(message.substr(pos));
            break;
        }
        redacted.append(message.substr(pos, start - pos));
        auto end = address_end(message, start);
        // Sentence punctuation after an address belongs to the sentence.
        while (message[end - 1] == ',' || message[end - 1] == '.' || message[end - 1] == ':') --end;
        redacted += redact_url(message.substr(start, end - start));
        pos = end;
    }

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
