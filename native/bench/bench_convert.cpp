// The built-in converter against FFmpeg on a 2-hour 720p film, as Matroska
// and as its MP4 copy, served by the test provider: time to the first movie
// fragment and throughput over the whole film (from 0 s and from 3600 s),
// cold and with the ends warmed, against
//   ffmpeg -ss T -i <the film through the helper's proxy> -map 0:v:0 -map 0:a:0
//          -c copy -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof pipe:1
// and the helper's resident memory sampled while it converts the whole film.
// Prints figures and ratios; not a test.
//
//   bench_convert        (makes the films on first use: a few minutes, 2 x ~0.4 GB)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "ends.hpp"
#include "film_bench.hpp"
#include "films.hpp"
#include "loopback.hpp"
#include "platform/shell.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"
#include "stream_watch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time since t0 in milliseconds, as a fraction, on the steady clock so that wall-clock
// changes do not skew it.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Resident set size of this process in kB, read from the VmRSS line of /proc/self/status; -1 when
// no such line is found.
long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One timed run of either tool. A -1 means the point was never reached: first_fragment_ms stays -1
// when no moof box arrived, and total_ms stays -1 when the run could not start.
struct Run {
    double first_fragment_ms = -1;
    double total_ms = -1;
    // Counts decoded body bytes for the converter and raw stdout bytes for FFmpeg.
    std::uint64_t bytes = 0;  // of the output
};

// The converter's answer, read to its end.
Run convert(std::uint16_t port, const std::string& host, const std::string& target) {
    // Both times are measured from before the connect, so they include the connect and the sending
    // of the request.
    Run r;
    const auto t0 = Clock::now();
    int fd = bench::connect_loopback(port);
    if (fd < 0) return r;
    // With Connection: close the helper ends the answer by closing the socket, so the read loop
    // below runs until read returns 0.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    std::string head;
    bool in_body = false;
    bench::Dechunk dechunk;
    bench::BoxWatch watch;
    // Receives the de-chunked body. The first-fragment time is taken at the first piece after
    // which the box watcher has seen a moof.
    auto body = [&](const char* p, std::size_t k) {
        r.bytes += k;
        watch.feed(p, k);
        if (watch.moof_seen && r.first_fragment_ms < 0) r.first_fragment_ms = ms_since(t0);
    };
    // A 1 MiB read buffer, allocated once for the whole answer.
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        // Bytes are gathered until the blank line that ends the headers. Whatever follows that
        // line in the same read is already body and is fed to the de-chunker.
        if (!in_body) {
            head.append(buf.data(), static_cast<std::size_t>(n));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // Offset 9 is the status code in "HTTP/1.1 NNN". A 204 ends the run at once, with zero
            // bytes and no fragment time.
            if (head.compare(9, 3, "204") == 0) break;  // a /warm/ answer
            if (head.compare(9, 3, "200") != 0) {
                std::fprintf(stderr, "convert answered %s\n", head.substr(0, head.find('\r')).c_str());
                break;
            }
            in_body = true;
            std::string rest = head.substr(end + 4);
            dechunk.feed(rest.data(), rest.size(), body);
        } else {
            dechunk.feed(buf.data(), static_cast<std::size_t>(n), body);
        }
    }
    ::close(fd);
    // The total is taken after the close. When no answer arrives, total_ms still covers the whole
    // wait.
    r.total_ms = ms_since(t0);
    return r;
}

// FFmpeg copying the film into fragmented MP4, read to its end.
Run ffmpeg_fragments(const std::string& address, double start) {
    Run r;
    const auto t0 = Clock::now();
    // The same copy-to-fragmented-MP4 command line as in the reference above, with -ss set to the
    // start second of this run.
    auto child = platform::spawn_piped(
        "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-ss", std::to_string(start), "-i", address, "-map", "0:v:0",
                            "-map", "0:a:0", "-c", "copy", "-f", "mp4", "-movflags",
                            "frag_keyframe+empty_moov+default_base_moof", "pipe:1"});
    if (!child) return r;
    bench::BoxWatch watch;
    std::vector<char> buf(1 << 20);
    // Reads FFmpeg's stdout until end of file, counting bytes and watching for the first moof in
    // the same way as convert.
    for (ssize_t n; (n = ::read(child->out.get(), buf.data(), buf.size())) > 0;) {
        r.bytes += static_cast<std::size_t>(n);
        watch.feed(buf.data(), static_cast<std::size_t>(n));
        if (watch.moof_seen && r.first_fragment_ms < 0) r.first_fragment_ms = ms_since(t0);
    }
    std::string err;
    // A nonzero result from films::finish is printed together with the error text it filled in.
    // The run is still returned and printed.
    if (films::finish(*child, nullptr, &err) != 0) std::fprintf(stderr, "ffmpeg: %s\n", err.c_str());
    r.total_ms = ms_since(t0);
    return r;
}

// Form-encodes text so that a whole film address can be carried as a single query value.
std::string form(const std::string& text) {
    std::string out;
    platform::url::form_encode_append(out, text);
    return out;
}

}  // namespace

int main() {
    ::setenv("BRELLOWIND_CONVERT", "1", 1);
    const std::vector<std::string> names = {"convert-2h.mkv", "convert-2h.mp4"};
    bench::HelperRig rig(names);
    if (!rig.error().empty()) {
        std::fprintf(stderr, "%s\n", rig.error().c_str());
        return 1;
    }
    films::Provider& provider = rig.provider();
    const std::uint16_t port = rig.port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string prefix = server::current_proxy_prefix();
    const std::string remux = server::token_route(prefix, "/remux/");
    const std::string warm = server::token_route(prefix, "/warm/");

    std::printf("%-15s %6s %-6s %-9s %14s %10s %12s %9s %9s\n", "film", "t", "ends", "tool", "first fragment",
                "total", "throughput", "ratio_ff", "ratio_tp");
    // Each run gets a new ?run= number, so no two runs share an address in the ends cache.
    int serial = 0;
    for (const auto& film : names) {
        // The film's size in decimal megabytes (1e6 bytes), used for every throughput figure of
        // that film.
        const double mb = static_cast<double>(std::filesystem::file_size(films::film(film))) / 1e6;
        for (double t : {0.0, 3600.0}) {
            for (bool warmed : {false, true}) {
                // runs[0] holds the converter run and runs[1] the FFmpeg run for the same film,
                // start time and warming.
                Run runs[2];
                for (int tool = 0; tool < 2; ++tool) {
                    // A fresh address each run, so that only a warming fills the ends cache.
                    const std::string url = provider.movie(film) + "?run=" + std::to_string(++serial);
                    bench::wait_for_gate_room(12);
                    if (warmed) {
                        (void)convert(port, host, warm + "?url=" + form(url));  // 204 at once
                        ends::wait_for_ends(url, std::chrono::seconds(20));
                    }
                    std::atomic<bool> done{false};
                    std::atomic<long> low{-1}, high{-1};
                    std::thread sampler;
                    // Memory is sampled only for the cold converter run from 0 s, which gives one
                    // memory line per film.
                    if (tool == 0 && t == 0 && !warmed) {
                        sampler = std::thread([&] {
                            while (!done) {
                                const long kb = rss_kb();
                                // Only the sampler thread writes low and high, so these separate
                                // loads and stores do not race with one another. Samples are taken
                                // every 50 ms.
                                if (low < 0 || kb < low) low = kb;
                                if (kb > high) high = kb;
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            }
                        });
                    }
                    // Read after the sampler has started and just before the run.
                    const long before = rss_kb();
                    runs[tool] = tool == 0 ? convert(port, host,
                                                     remux + "?url=" + form(url) + "&t=" + std::to_string(t))
                                           : ffmpeg_fragments("http://" + host + prefix + "?url=" + form(url), t);
                    // Stops the sampler loop, which checks done at most 50 ms later.
                    done = true;
                    if (sampler.joinable()) {
                        sampler.join();
                        std::printf("%-15s memory while converting the whole film: %ld kB before, %ld to %ld kB "
                                    "during, %ld kB after\n",
                                    film.c_str(), before, low.load(), high.load(), rss_kb());
                    }
                }
                // From 3600 s only the second half of the 2-hour film is read, so the megabytes
                // are halved. For example, a 400 MB film counts as 200 MB.
                const double share = t == 0 ? 1.0 : 0.5;  // of the film read
                for (int tool = 0; tool < 2; ++tool) {
                    const Run& r = runs[tool];
                    // Example: 200 MB read in 4000 ms gives 200 / 4 = 50 MB/s.
                    const double throughput = mb * share / (r.total_ms / 1000);
                    // Both ratios divide by the FFmpeg run, so the FFmpeg row always prints 1.00.
                    // A first_fragment_ms of -1 shows up as a negative ratio.
                    const double ff_throughput = mb * share / (runs[1].total_ms / 1000);
                    std::printf("%-15s %6.0f %-6s %-9s %11.1f ms %7.0f ms %7.0f MB/s %9.2f %9.2f\n", film.c_str(), t,
                                warmed ? "warm" : "cold", tool == 0 ? "convert" : "ffmpeg", r.first_fragment_ms,
                                r.total_ms, throughput, r.first_fragment_ms / runs[1].first_fragment_ms,
                                throughput / ff_throughput);
                }
            }
        }
    }
    return 0;
}
