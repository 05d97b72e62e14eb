// Time to the /remux/ answer's headers and to its first movie fragment, for
// the 640x360 Matroska test film and a 1080p one, with and without warming
// the ends cache, against FFmpeg run directly on the test provider's address
// with the same arguments (time to its complete movie header and to its
// first fragment), and against FFmpeg reading through the helper's proxy.
// Prints medians of a few runs and the ratios to FFmpeg alone; not a test.
//
//   bench_remux [runs]     (default 3; makes the films on first use; paced by the
//                          provider gate, so a run of all takes a few minutes)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "stream_watch.hpp"
#include "context.hpp"
#include "film_bench.hpp"
#include "films.hpp"
#include "gate.hpp"
#include "platform/shell.hpp"
#include "platform/url.hpp"
#include "remux/remux.hpp"
#include "server/helper.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Times {
    double head = -1, fragment = -1;
};

Times through_helper(std::uint16_t port, const std::string& target, const std::string& host) {
    Times t;
    auto t0 = Clock::now();
    int fd = bench::connect_loopback(port);
    if (fd < 0) return t;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    std::string head;
    bench::Dechunk dechunk;
    bench::BoxWatch watch;
    char buf[65536];
    while (!watch.moof_seen) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (t.head < 0) {
            head.append(buf, static_cast<std::size_t>(n));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            t.head = ms_since(t0);
            if (head.compare(9, 3, "200") != 0) {
                std::fprintf(stderr, "remux answered %s\n", head.substr(0, head.find('\r')).c_str());
                break;
            }
            std::string rest = head.substr(end + 4);
            dechunk.feed(rest.data(), rest.size(), [&](const char* p, std::size_t k) { watch.feed(p, k); });
        } else {
            dechunk.feed(buf, static_cast<std::size_t>(n), [&](const char* p, std::size_t k) { watch.feed(p, k); });
        }
        if (watch.moof_seen) t.fragment = ms_since(t0);
    }
    ::close(fd);  // the helper stops FFmpeg
    return t;
}

Times ffmpeg_alone(const std::string& address) {
    Times t;
    auto t0 = Clock::now();
    auto child = platform::spawn_piped("/usr/bin/ffmpeg", remux::ffmpeg_arguments(0, 0, std::nullopt, address, std::nullopt));
    if (!child) return t;
    bench::BoxWatch watch;
    char buf[16384];
    while (!watch.moof_seen) {
        ssize_t n = ::read(child->out.get(), buf, sizeof buf);
        if (n <= 0) break;
        watch.feed(buf, static_cast<std::size_t>(n));
        if (watch.moov_done && t.head < 0) t.head = ms_since(t0);
        if (watch.moof_seen) t.fragment = ms_since(t0);
    }
    return t;  // the child is killed and reaped here
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    bench::HelperRig rig({"bench"});
    if (!rig.error().empty()) {
        std::fprintf(stderr, "%s\n", rig.error().c_str());
        return 1;
    }
    films::Provider& provider = rig.provider();
    const std::uint16_t port = rig.port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string route = server::token_route(server::current_proxy_prefix(), "/remux/");

    std::printf("%-14s %-26s %10s %10s %8s %8s\n", "film", "path", "headers", "fragment", "ratio_h", "ratio_f");
    int serial = 0;
    for (const char* film : {"film.mkv", "film1080.mkv"}) {
        std::vector<double> base_h, base_f;
        for (int i = 0; i < runs; ++i) {
            auto t = ffmpeg_alone(provider.movie(film) + "?run=" + std::to_string(++serial));
            base_h.push_back(t.head);
            base_f.push_back(t.fragment);
        }
        const double bh = median(base_h), bf = median(base_f);
        std::printf("%-14s %-26s %8.1f ms %8.1f ms\n", film, "ffmpeg alone", bh, bf);
        // The same through the helper's proxy (paced like every stream
        // request): what the remuxer adds on top of the proxy.
        std::vector<double> proxy_h, proxy_f;
        for (int i = 0; i < runs; ++i) {
            std::string q;
            platform::url::form_encode_append(q, provider.movie(film) + "?run=" + std::to_string(++serial));
            bench::wait_for_gate_room(8);
            auto t = ffmpeg_alone("http://" + host + server::current_proxy_prefix() + "?url=" + q);
            proxy_h.push_back(t.head);
            proxy_f.push_back(t.fragment);
        }
        std::printf("%-14s %-26s %8.1f ms %8.1f ms %8.2f %8.2f\n", film, "ffmpeg via the proxy", median(proxy_h),
                    median(proxy_f), median(proxy_h) / bh, median(proxy_f) / bf);
        for (bool warm : {false, true}) {
            std::vector<double> h, f;
            for (int i = 0; i < runs; ++i) {
                // A fresh address each run, so no run finds another's ends.
                std::string url = provider.movie(film) + "?run=" + std::to_string(++serial);
                std::string q;
                platform::url::form_encode_append(q, url);
                bench::wait_for_gate_room(8);
                auto t = through_helper(port, route + "?url=" + q + (warm ? "&p=3" : ""), host);
                h.push_back(t.head);
                f.push_back(t.fragment);
            }
            const double mh = median(h), mf = median(f);
            std::printf("%-14s %-26s %8.1f ms %8.1f ms %8.2f %8.2f\n", film,
                        warm ? "/remux/ warmed (p=3)" : "/remux/ not warmed", mh, mf, mh / bh, mf / bf);
        }
    }
    return 0;
}
