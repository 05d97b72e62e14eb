// Small HTTP/1.1 server for the loopback helper, over Boost.Beast's sync API.
//
// One acceptor thread, one thread per connection. A connection thread parses
// a request head and queues it; `recv()` hands requests out one by one. The
// connection waits until its request is answered before it reads the next one
// (keep-alive), so answers never overtake each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace platform::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Connection;  // internal

// Writes the body of an answer of unknown length (chunked). Every write may
// fail when the client went away; after a failure further writes fail too.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual bool write(std::string_view bytes) = 0;
    // Ends the body (the final chunk). Also done by the destructor. A body
    // of announced length that is still short is aborted instead.
    virtual bool finish() = 0;
    // Ends the body as broken: no final chunk, and the connection closes, so
    // the client sees a cut-short answer rather than a complete one.
    virtual void abort() = 0;
    // Bytes still owed of an announced length (0 once it is written, and for
    // an answer that carries no body at all); none for a body of unknown
    // length. A writer with nothing owed needs no more input.
    virtual std::optional<std::uint64_t> remaining() const = 0;
};

// One received request. It must be answered once; a request dropped without
// an answer gets a 500 so the client is never left hanging.
class Request {
public:
    Request(std::shared_ptr<Connection> conn, std::string method, std::string target,
            Headers headers, bool has_body, bool expect_continue);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const std::string& method() const { return method_; }
    // Path and query exactly as received, not decoded.
    const std::string& target() const { return target_; }
    // In the order received.
    const Headers& headers() const { return headers_; }
    // The connection's socket, for poll() only (see leave_events()).
    int socket_fd() const;
    // Whether the client has gone away, without waiting. Until the answer
    // has begun, the end of the client's request stream counts as leaving
    // (a page that aborts a request it has no answer for yet closes its
    // side, and nobody may be there to read); once the answer has begun,
    // only a hang-up or an error counts, so a client that merely
    // half-closed still gets the body. A client that closed cleanly after
    // the answer began is found out by the next write, which fails.
    bool client_left() const;
    // The poll() events to ask for on socket_fd() to be told of leaving as
    // client_left() counts it; left_by() reads the events poll() reported.
    short leave_events() const;
    bool left_by(short revents) const;
    // For a client that never half-closes (FFmpeg, run by the helper
    // itself): the end of its request stream counts as leaving also after
    // the answer began.
    void end_means_left() { end_means_left_ = true; }
    // Ends the exchange without an answer (the connection closes): for a
    // client that has left, which must not be told of a failure that is
    // none of its film's.
    void abandon();
    // First header with this name, ASCII case ignored.
    std::optional<std::string_view> header(std::string_view name) const;

    // Reads up to out.size() bytes of the body; 0 at the end. Sends the
    // interim 100 (Continue) first when the client asked for it.
    util::Result<std::size_t> read_body(std::span<char> out);

    bool answered() const { return answered_; }
    // Answers with a known length. Returns false when writing failed.
    bool respond(int status, const Headers& headers, std::string_view body);
    // Answers with a chunked body; nullptr when the head could not be written.
    std::unique_ptr<BodyWriter> respond_stream(int status, const Headers& headers);
    // Answers with a body of exactly `length` bytes written piece by piece;
    // bytes past it are not sent, and a body left short is aborted.
    std::unique_ptr<BodyWriter> respond_stream(int status, const Headers& headers, std::uint64_t length);

private:
    struct AnswerStart {
        int status = 500;
        bool caller_close = false;
        bool head_only = false;
        bool bodiless = false;
    };
    std::optional<AnswerStart> begin_answer(int status, const Headers& headers);

    std::shared_ptr<Connection> conn_;
    std::string method_;
    std::string target_;
    Headers headers_;
    bool has_body_;
    bool expect_continue_;
    bool continue_sent_ = false;
    bool answered_ = false;
    bool end_means_left_ = false;
};

struct ServerState;  // internal

struct ServerOptions {
    // A request head, and a request body, must each arrive within this time.
    std::chrono::milliseconds head_time{30'000};
    std::chrono::milliseconds body_time{30'000};
    // Connections served at once; 0: derived from the descriptor limit. At
    // the cap the connections idle longest are closed to make room, then
    // those whose request head has been coming in longest.
    std::size_t max_connections = 0;
    // Told about failures that the server recovers from by itself (a thread
    // that failed); may be empty.
    std::function<void(const std::string&)> report;
};

// Raises the soft limit of open descriptors to the hard limit, so that the
// connection cap derived from it is as high as the system allows.
void raise_descriptor_limit() noexcept;

// The connection cap for the current descriptor limit: well below it, since
// each connection may also hold a provider connection or a child's pipes.
std::size_t default_connection_cap() noexcept;

class Server {
public:
    // Binds host:port (port 0: any free port) and starts accepting. Fails
    // with an error, never an exception (descriptors may have run out).
    static util::Result<std::unique_ptr<Server>> bind(const std::string& host, std::uint16_t port,
                                                      ServerOptions options = {});
    ~Server();  // stops accepting, closes idle connections
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Blocks until the next request; fails after unblock() or once the server stopped.
    util::Result<std::unique_ptr<Request>> recv();
    // Makes one pending or the next recv() fail. Callable from any thread.
    void unblock();

private:
    explicit Server(std::shared_ptr<ServerState> state);
    static util::Result<std::unique_ptr<Server>> bind_server(const std::string& host, std::uint16_t port,
                                                             ServerOptions options);
    std::shared_ptr<ServerState> state_;
};

}  // namespace platform::http
