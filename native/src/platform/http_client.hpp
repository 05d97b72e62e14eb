// HTTP/1.1 client with TLS over libcurl. One client is shared by all threads
// and reuses connections; bodies are pulled by the reader, so a slow reader
// slows the transfer (no thread per transfer).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/reader.hpp"
#include "util/result.hpp"

namespace platform::http_client {

struct Config {
    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait between two pieces of data.
    std::chrono::milliseconds read_timeout{30000};
    int max_redirects = 5;  // 0: redirects come back as answers
    std::optional<std::string> user_agent;  // none: the library's own
    bool accept_gzip = true;  // announce gzip and decode it; Content-Encoding stays visible
};

struct Response {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
    std::string final_url;
    bool redirected = false;
    std::unique_ptr<util::ByteReader> body;
    // A refusal of a connection of a one-at-a-time group that kept coming
    // while the provider had the group's previous connection still counted
    // (it frees a slot some time after the connection ended).
    bool previous_connection_counted = false;

    std::optional<std::string> header(std::string_view name) const;
};

// While one lives, transfers that the creating thread waits for give up as
// soon as `stop` says so (it is asked at least twice a second while the
// thread waits for data): for a request whose client has gone away. Nested
// ones stack.
class StopWhen {
public:
    explicit StopWhen(std::function<bool()> stop);
    ~StopWhen();
    StopWhen(const StopWhen&) = delete;
    StopWhen& operator=(const StopWhen&) = delete;

private:
    std::function<bool()> stop_;
    const std::function<bool()>* previous_;
};

// Whether the calling thread's transfers are to give up now: its StopWhen
// says so, or its connection group has been retired. No transfer starts then.
bool stop_requested();

// The provider connections of one stream: a conversion with everything read
// on its behalf, through the helper too. Its transfers always open a
// connection of their own and close it when done, so that each of its
// connections is known and none serves anybody else afterwards; that holds
// for the connections of the redirects they follow, to whichever server:
// those belong to the group too.
//
// Providers count a connection until they have noticed its end, often a
// good while after it: a refusal (403, 429, 458, 509) of a one-at-a-time
// connection that comes within kSlotFreeWait of the end of an earlier one
// of the same account is taken for that old connection still counted, and
// the request is made again, backing off, until that time has passed. Only
// the end of a connection that gave the film (a 2xx answer), or that the
// helper ended before any answer came (for a newer connection, or because
// nobody waits for it any more), counts as such an end; a redirect's own
// connection never does, and the account's ends are counted wherever the
// redirects led. A 429 or 509 that says when to come back (Retry-After) is
// passed on at once.
inline constexpr std::chrono::milliseconds kSlotFreeWait{5000};
class ConnectionGroup {
public:
    // One at a time: a connection that opens first shuts the group's others
    // (an account whose provider allows one connection refuses a second)
    // with a reset, which a provider busy writing to it sees at once.
    // `account`: what the provider counts connections by; the ends that a
    // refusal waits for are those of the groups of the same account (a
    // group without one waits for none).
    explicit ConnectionGroup(bool one_at_a_time, std::string account = {});
    ~ConnectionGroup();
    ConnectionGroup(const ConnectionGroup&) = delete;
    ConnectionGroup& operator=(const ConnectionGroup&) = delete;

    // Shuts the group's open connections at once (one at a time: with a
    // reset), whichever thread waits on them, and lets no further transfer
    // of the group start.
    void retire();
    bool retired() const;
    bool one_at_a_time() const { return one_at_a_time_; }

    struct Sockets;  // internal: the open sockets, for the client's own use
    Sockets& sockets() { return *sockets_; }

private:
    const bool one_at_a_time_;
    std::unique_ptr<Sockets> sockets_;
};

// While one lives, the transfers that the creating thread starts belong to
// the group. Nested ones stack.
class InGroup {
public:
    explicit InGroup(std::shared_ptr<ConnectionGroup> group);
    ~InGroup();
    InGroup(const InGroup&) = delete;
    InGroup& operator=(const InGroup&) = delete;

private:
    std::shared_ptr<ConnectionGroup> group_;
    const std::shared_ptr<ConnectionGroup>* previous_;
};

class Client {
public:
    static std::shared_ptr<Client> create(Config config);
    virtual ~Client() = default;
    // Waited on before each request that repeats a refusal (see
    // ConnectionGroup), as the caller waited before the first: the caller's
    // pacing. False: give up.
    using Turn = std::function<bool()>;

    // A GET. Every status comes back as an answer (400 and above too); a
    // failure is a transport failure whose text begins with the address.
    virtual util::Result<Response> get(const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       const Turn& turn) = 0;
    util::Result<Response> get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
        return get(url, headers, {});
    }
};

}  // namespace platform::http_client
