// Requests per second and latency of `GET /` on the helper, with 1, 16 and 64
// concurrent keep-alive clients over loopback. Prints figures; not a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "loopback.hpp"
#include "platform/shell.hpp"
#include "server/helper.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one answer with a Content-Length; false on failure.
bool read_answer(int fd, std::string& buf) {
    // buf may already hold bytes from earlier reads, and it keeps any bytes beyond this answer for
    // the next call. Only Content-Length framing is understood: an answer without that header
    // keeps the loop reading until recv fails.
    for (;;) {
        auto head = buf.find("\r\n\r\n");
        if (head != std::string::npos) {
            auto cl = buf.find("Content-Length: ");
            if (cl != std::string::npos && cl < head) {
                // 16 is the length of "Content-Length: ". The header name is matched with exact
                // case, and only when it appears before the end of the headers.
                std::size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
                if (buf.size() >= head + 4 + len) {
                    // Removes just this answer, headers and body, and leaves any pipelined bytes
                    // after it in place.
                    buf.erase(0, head + 4 + len);
                    return true;
                }
            }
        }
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        // A closed connection (0) and an error (-1) both count as failure.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

// Each client thread keeps its own connection and its own latency vector, so no locking is needed
// while the threads run. The request has no Connection header, so HTTP/1.1 keep-alive applies.
void run_level(std::uint16_t port, int clients, std::chrono::seconds duration) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            int fd = bench::connect_loopback(port);
            if (fd < 0) {
                ++errors;
                return;
            }
            std::string buf;
            while (!stop) {
                auto t0 = Clock::now();
                // MSG_NOSIGNAL turns a send on a connection the helper has closed into an error
                // return instead of a SIGPIPE. Any failure counts one error and ends that client
                // for the rest of the level.
                if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
                    !read_answer(fd, buf)) {
                    ++errors;
                    break;
                }
                // The latency covers the send and the full read of the answer, in microseconds.
                lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads) t.join();
    // secs also includes the time spent joining the threads after stop, so req/s comes out
    // slightly below the rate the threads reached.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Percentile by index into the sorted samples, clamped to the last one. For example, with 1000
    // samples p99 is all[990]. With no samples it is 0.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
    std::printf("%3d clients: %9.0f req/s  p50 %7.1f us  p99 %8.1f us  (%zu requests, %d errors)\n", clients,
                all.size() / secs, pct(0.50), pct(0.99), all.size(), errors.load());
}

}  // namespace

int main(int argc, char** argv) {
    // Seconds per level, 3 by default. A non-numeric argument reads as 0.
    int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    auto state = std::make_shared<platform::shell::AppState>();
    state->context = std::make_shared<const AppContext>(generated_context());
    // Asking for port 0 lets the system pick any free port, and the bound port is returned in
    // port.
    auto port = server::start_helper_server_on(platform::shell::AppHandle(state), 0);
    if (!port.ok()) {
        std::fprintf(stderr, "helper did not start: %s\n", port.error().message.c_str());
        return 1;
    }
    std::printf("GET / on the helper (port %u), %d s per level\n", static_cast<unsigned>(*port), seconds);
    for (int clients : {1, 16, 64}) run_level(*port, clients, std::chrono::seconds(seconds));
    return 0;
}
