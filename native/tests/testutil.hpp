// Small tools shared by the tests: a raw loopback HTTP client, temporary
// folders, and counts of this process's threads and open files.
#pragma once

#include <chrono>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context.hpp"
#include "platform/shell.hpp"

namespace testutil {

// The application as the helper sees it: the embedded files, or others.
platform::shell::AppHandle test_app(std::optional<UiAssets> assets = std::nullopt);

struct RawResponse {
    int status = 0;  // 0 when nothing parseable came back
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // de-chunked when the answer was chunked
    std::string raw;   // everything received
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// A loopback port with nothing listening on it (just released by the system).
std::uint16_t unused_loopback_port();
// Connects to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);
// Sends `request` as it is and reads until the answer is complete or the
// peer closes (or the timeout passes).
RawResponse raw_exchange(std::uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// GET of `target` with the given Host header and "Connection: close".
RawResponse http_get(std::uint16_t port, const std::string& target, const std::string& host,
                     const std::string& method = "GET");
// Sends `request`, ends the sending side (a legal half-close) once the
// answer has begun, and reads the answer to the peer's close: the raw bytes.
std::string half_closed_exchange(std::uint16_t port, const std::string& request);
// Parses one answer from the front of `data`; none when incomplete.
std::optional<RawResponse> parse_response(const std::string& data, std::size_t* used = nullptr);

struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

// Sets an environment variable for its lifetime, then puts back what was
// there: a fixture's temporary folder must not outlive it in TMPDIR, nor its
// choice of converter reach the next test of the same process.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

int thread_count();
int open_fd_count();

// Polls `pred` until it holds or the timeout passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::string read_file(const std::filesystem::path& p);

}  // namespace testutil
