// The test IPTV provider (testkit/provider/server.js) as a child process on a
// free loopback port, and the rule of its generated media bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// Byte `i` of every generated media file of the provider.
inline char media_byte(std::uint64_t i) { return static_cast<char>((i * 7 + 13) & 255); }
// Bytes [start, start + len) of a generated media file.
std::string media_bytes(std::uint64_t start, std::size_t len);

// One request as the provider logged it.
struct ProviderRequest {
    std::string path;                  // without the query
    std::string target;                // as sent, with the query
    std::optional<std::string> range;  // the Range header
    std::optional<std::string> user_agent;
    std::optional<std::string> accept_encoding;
    int remote_port = 0;               // the client's port: equal ports mean a reused connection
    int local_port = 0;                // which of the provider's ports answered
    double time_ms = 0;                // arrival, milliseconds on the provider's monotonic clock
    int status = 0;
    std::uint64_t bytes_sent = 0;      // head and body written so far
    bool done = false;
};

class TestProvider {
public:
    // Starts `node testkit/provider/server.js --port 0`, with a second port
    // when asked and any further arguments (e.g. {"--media-dir", dir}), and
    // waits (up to 15 s) for its port. On failure ok() is false and the
    // reason is in error().
    explicit TestProvider(bool second_port = false, std::vector<std::string> extra_args = {});
    ~TestProvider();  // kills and reaps the child
    TestProvider(const TestProvider&) = delete;
    TestProvider& operator=(const TestProvider&) = delete;

    bool ok() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t second_port() const { return second_port_; }
    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // base_url() + path (path begins with "/").
    std::string url(std::string_view path) const;
    std::string second_url(std::string_view path) const;

    // The requests logged for a path (exact, without the query), oldest first.
    std::vector<ProviderRequest> requests(const std::string& path) const;
    // Every logged request.
    std::vector<ProviderRequest> all_requests() const;
    void clear_requests() const;

private:
    std::vector<ProviderRequest> fetch_log(const std::string& query) const;

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t second_port_ = 0;
    std::string error_;
};

}  // namespace testutil
