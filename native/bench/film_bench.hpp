// What the container readers' benchmarks share: a generated film served by
// the test provider and read through the helper's stream proxy in this
// process, medians, heap and peak-memory figures, and FFmpeg copying every
// stream of the same address to nothing as the reference.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "films.hpp"
#include "media/model.hpp"
#include "platform/shell.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Bytes allocated now, large blocks (which malloc maps apart) included.
inline std::size_t heap_in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
inline long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The gate lets 30 stream requests start per minute; a pause keeps runs
// from measuring its waits.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

// Every frame of a frame source: the count and their bytes, or the failure.
struct Drained {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::optional<std::string> error;
};

inline Drained drain(media::FrameSource& source) {
    Drained d;
    for (;;) {
        auto f = source.next_frame();
        if (!f.ok()) {
            d.error = f.error().message;
            return d;
        }
        if (!*f) return d;
        ++d.frames;
        d.bytes += (*f)->data.size();
    }
}

// The films of make-films.js, the test provider and a helper of this process
// on a free port: what the benchmarks through the helper start with.
class HelperRig {
public:
    explicit HelperRig(const std::vector<std::string>& names) {
        if (auto made = films::ensure(names); !made.empty()) {
            error_ = made;
            return;
        }
        provider_.emplace();
        if (provider_->port == 0) {
            error_ = "the test provider did not start";
            return;
        }
        auto state = std::make_shared<platform::shell::AppState>();
        state->context = std::make_shared<const AppContext>(generated_context());
        auto started = server::start_helper_server_on(platform::shell::AppHandle(state), 0);
        if (!started.ok()) {
            error_ = "helper: " + started.error().message;
            return;
        }
        port_ = *started;
    }

    // Empty when the films, the provider and the helper are ready.
    const std::string& error() const { return error_; }
    films::Provider& provider() { return *provider_; }
    std::uint16_t port() const { return port_; }

private:
    std::string error_;
    std::optional<films::Provider> provider_;
    std::uint16_t port_ = 0;
};

// One film of make-films.js behind the test provider and this process's helper.
class ProxiedFilm {
public:
    explicit ProxiedFilm(std::string name) : name_(std::move(name)), rig_({name_}) {
        if (!rig_.error().empty()) return;
        megabytes_ = static_cast<double>(std::filesystem::file_size(films::film(name_))) / 1e6;
    }

    // Empty when the film, the provider and the helper are ready.
    const std::string& error() const { return rig_.error(); }
    double megabytes() const { return megabytes_; }
    // The film's proxy address; each is new, so that no cache of the
    // helper answers for an earlier run.
    std::string address() {
        std::string q;
        platform::url::form_encode_append(q, rig_.provider().movie(name_) + "?run=" + std::to_string(++serial_));
        return "http://127.0.0.1:" + std::to_string(rig_.port()) + server::current_proxy_prefix() + "?url=" + q;
    }

    // Milliseconds FFmpeg takes to copy every stream of the film to nothing;
    // negative on failure.
    double ffmpeg_copy_ms() {
        auto t0 = Clock::now();
        auto child = platform::spawn_piped("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", address(), "-map", "0",
                                                                "-c", "copy", "-f", "null", "-"});
        if (!child) return -1;
        std::string err;
        if (films::finish(*child, nullptr, &err) != 0) {
            std::fprintf(stderr, "ffmpeg: %s\n", err.c_str());
            return -1;
        }
        return ms_since(t0);
    }

private:
    std::string name_;
    HelperRig rig_;
    double megabytes_ = 0;
    int serial_ = 0;
};

}  // namespace bench
