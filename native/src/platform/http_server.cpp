#include "platform/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Bad clients must not pin a thread forever; writes have no limit because a
// paused player may legitimately stop reading for a long time.
constexpr milliseconds kIdleWait{120'000};
constexpr milliseconds kBodyIdle{30'000};
constexpr milliseconds kDrainIdle{2'000};
constexpr milliseconds kDrainTotal{5'000};
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr int kBacklog = 1024;

// 1 readable (or hung up), 0 timed out, -1 error.
int wait_readable(int fd, milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() < 0) left = milliseconds{0};
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Socket reads for Beast, with a poll() before each read so a silent client
// runs into a time limit instead of blocking the thread.
class PollStream {
public:
    explicit PollStream(int fd) : fd_(fd) {}

    void limits(Clock::time_point deadline, milliseconds idle) {
        deadline_ = deadline;
        idle_ = idle;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b = *it;
            if (b.size() > 0) return read_into(b.data(), b.size(), ec);
        }
        ec = {};
        return 0;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::size_t read_into(void* data, std::size_t size, boost::system::error_code& ec) {
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
            auto wait = std::min(idle_, left);
            if (wait.count() <= 0) {
                ec = net::error::timed_out;
                return 0;
            }
            int r = wait_readable(fd_, wait);
            if (r == 0) {  // quiet for the idle limit, or past the deadline
                ec = net::error::timed_out;
                return 0;
            }
            if (r < 0) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
            ssize_t n = ::recv(fd_, data, size, 0);
            if (n > 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = net::error::eof;
                return 0;
            }
            if (errno == EINTR || errno == EAGAIN) continue;
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }

    int fd_;
    Clock::time_point deadline_ = Clock::time_point::max();
    milliseconds idle_ = kBodyIdle;
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

bool contains_token(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto comma = list.find(',', pos);
        auto item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return false;
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && kExtra.find(ch) == std::string_view::npos) return false;
    }
    return true;
}

// Visible ASCII plus space and tab only: a CR or LF here would let a value
// smuggle its own header lines into the answer.
bool valid_value(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

std::string status_line(int status) {
    std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown) reason = "Unknown";
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    line.append(reason);
    line += "\r\n";
    return line;
}

enum class Framing { Length, Chunked, None, ToClose };

// Keeps the head exactly as received (Beast's own field container groups
// repeated names) and copies body bytes straight into the caller's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    std::string method;
    std::string target;
    unsigned http_version = 11;
    Headers headers;
    char* out = nullptr;
    std::size_t room = 0;

private:
    void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_str, int version,
                         boost::system::error_code&) override {
        http_version = static_cast<unsigned>(version);
        method.assign(method_str.data(), method_str.size());
        target.assign(target_str.data(), target_str.size());
    }
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, boost::system::error_code&) override {
        headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
        return take({body.data(), body.size()}, ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
        return take({body.data(), body.size()}, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}

    // Stops the parser with need_buffer once the caller's buffer is full.
    std::size_t take(std::string_view body, boost::system::error_code& ec) {
        std::size_t n = std::min(body.size(), room);
        if (n > 0) std::memcpy(out, body.data(), n);
        out += n;
        room -= n;
        if (n < body.size()) ec = bhttp::error::need_buffer;
        return n;
    }
};

}  // namespace

struct Connection {
    Connection(int socket_fd, milliseconds head, milliseconds body)
        : fd(socket_fd), stream(socket_fd), head_time(head), body_time(body) {}
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    // Everything written goes out with MSG_NOSIGNAL: a vanished client turns
    // into a false result, not a SIGPIPE.
    bool send(std::initializer_list<std::string_view> parts) {
        if (broken) return false;
        iovec iov[4];
        std::size_t count = 0;
        for (auto p : parts)
            if (!p.empty() && count < 4) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
        std::size_t first = 0;
        while (first < count) {
            msghdr msg{};
            msg.msg_iov = iov + first;
            msg.msg_iovlen = count - first;
            ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                broken = true;
                return false;
            }
            auto left = static_cast<std::size_t>(n);
            while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (first < count) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        return true;
    }

    void acquire() {
        std::lock_guard lk(m);
        ++holders;
    }
    void release() {
        {
            std::lock_guard lk(m);
            --holders;
        }
        cv.notify_all();
    }

    // Server going away: idle connections end now, busy ones after their answer.
    void stop() {
        std::lock_guard lk(m);
        close_after = true;
        if (reading && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    bool body_done() const { return !parser || parser->is_done(); }

    // Whether this answer ends the connection; once said, it stays so.
    bool decide_close(bool caller_close) {
        std::lock_guard lk(m);
        if (caller_close || !keep_alive || !body_done()) close_after = true;
        return close_after;
    }

    std::string head(int status, const Headers& headers, Framing framing, std::size_t length, bool caller_close,
                     bool keep_caller_length) {
        bool close = decide_close(caller_close || framing == Framing::ToClose);
        std::string out = status_line(status);
        bool have_length = false;
        for (const auto& [name, value] : headers) {
            if (!valid_name(name) || !valid_value(value)) continue;
            if (iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) continue;
            if (iequals(name, "Content-Length")) {
                if (!keep_caller_length || have_length || value.empty() ||
                    value.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                have_length = true;
            }
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        if (framing == Framing::Length && !have_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
        if (framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
        if (close)
            out += "Connection: close\r\n";
        else if (version < 11)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";
        return out;
    }

    int fd;
    PollStream stream;
    beast::flat_buffer buf;
    std::optional<RequestParser> parser;
    bool keep_alive = false;  // what the client asked for
    unsigned version = 11;
    bool broken = false;       // a write failed
    bool read_failed = false;  // the body can no longer be read
    const milliseconds head_time;
    const milliseconds body_time;
    std::optional<Clock::time_point> body_deadline;  // set by the first body read

    std::mutex m;
    std::condition_variable cv;
    int holders = 0;           // Request and stream writer still working
    bool reading = false;      // waiting for or reading a request head
    bool close_after = false;  // end the connection after the current answer
    bool idle = false;         // waiting for a request with nothing received yet
    bool evicted = false;      // closed to make room for a new connection
    Clock::time_point idle_since{};
    Clock::time_point head_since{};  // when the head now being read began
};

namespace {

class StreamWriter final : public BodyWriter {
public:
    StreamWriter(std::shared_ptr<Connection> conn, bool chunked, bool discard,
                 std::optional<std::uint64_t> length = std::nullopt)
        : conn_(std::move(conn)), chunked_(chunked), discard_(discard), remaining_(length) {
        conn_->acquire();
    }
    ~StreamWriter() override { finish(); }

    bool write(std::string_view bytes) override {
        if (done_ || failed_) return false;
        // An empty chunk would end the body early.
        if (discard_ || bytes.empty()) return true;
        if (remaining_) {
            // More than announced would be read as the start of the next answer.
            if (bytes.size() > *remaining_) bytes = bytes.substr(0, static_cast<std::size_t>(*remaining_));
            *remaining_ -= bytes.size();
            if (bytes.empty()) return true;
        }
        bool ok;
        if (chunked_) {
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            ok = conn_->send({std::string_view(size, static_cast<std::size_t>(n)), bytes, "\r\n"});
        } else {
            ok = conn_->send({bytes});
        }
        if (!ok) failed_ = true;
        return ok;
    }

    bool finish() override {
        if (done_) return !failed_;
        if (remaining_ && *remaining_ > 0 && !discard_) {
            abort();
            return false;
        }
        done_ = true;
        if (!failed_ && chunked_ && !discard_ && !conn_->send({"0\r\n\r\n"})) failed_ = true;
        conn_->release();
        return !failed_;
    }

    void abort() override {
        if (done_) return;
        done_ = true;
        failed_ = true;
        conn_->decide_close(true);
        conn_->release();
    }

    std::optional<std::uint64_t> remaining() const override {
        if (discard_) return 0;
        return remaining_;
    }

private:
    std::shared_ptr<Connection> conn_;
    bool chunked_;
    bool discard_;
    std::optional<std::uint64_t> remaining_;  // bytes still owed when the length was announced
    bool done_ = false;
    bool failed_ = false;
};

}  // namespace

struct ServerState : std::enable_shared_from_this<ServerState> {
    ~ServerState() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void accept_loop();
    void accept_connections();
    bool make_room();
    void report(const std::string& what) const {
        if (!options.report) return;
        try {
            options.report(what);
        } catch (...) {
        }
    }

    ServerOptions options;
    std::size_t max_connections = 16;
    net::io_context io;
    tcp::acceptor acceptor{io};
    int wake_fd = -1;
    std::thread acceptor_thread;
    std::uint16_t port = 0;

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Request>> queue;
    int unblocks = 0;
    bool stopped = false;
    bool failed = false;     // the acceptor gave up: recv() fails so the owner binds anew
    std::atomic<bool> closing{false};  // the owner is destroying the server
    std::size_t live = 0;    // connections whose thread has not ended
    std::vector<std::weak_ptr<Connection>> conns;
};

namespace {

void answer_bad_request(Connection& c) {
    std::string_view body = "Bad request";
    std::string head = status_line(400) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    c.send({head, body});
}

// Malformed input, as opposed to the client going away or going quiet.
bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The body framing of a request is one this server reads exactly as the
// client meant it. A transfer coding other than a lone "chunked" (or one in
// an HTTP/1.0 request, or beside a Content-Length) would otherwise be read as
// "no body", and the body taken for the next request.
bool framing_is_sound(const RequestParser& p) {
    std::string codings;
    bool has_te = false, has_length = false;
    for (const auto& [k, v] : p.headers) {
        if (iequals(k, "Transfer-Encoding")) {
            if (has_te) codings += ',';
            codings += v;
            has_te = true;
        } else if (iequals(k, "Content-Length")) {
            has_length = true;
        }
    }
    if (!has_te) return true;
    if (p.http_version < 11 || has_length) return false;
    std::string_view v = codings;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return iequals(v, "chunked");
}

// Lets the client read the whole answer: closing with unread input would
// reset the connection and could destroy the answer in flight.
void lingering_close(Connection& c) {
    if (!c.broken) {
        ::shutdown(c.fd, SHUT_WR);
        auto end = Clock::now() + kDrainTotal;
        char sink[16384];
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
            if (left.count() <= 0 || wait_readable(c.fd, std::min(left, kDrainIdle)) <= 0) break;
            ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    std::lock_guard lk(c.m);
    ::close(c.fd);
    c.fd = -1;
}

bool deliver(const std::weak_ptr<ServerState>& weak, std::unique_ptr<Request>& req) {
    auto st = weak.lock();
    if (!st) return false;
    {
        std::lock_guard lk(st->m);
        if (st->stopped) return false;
        st->queue.push_back(std::move(req));
    }
    st->cv.notify_all();
    return true;
}

void serve_requests(const std::shared_ptr<Connection>& c, const std::weak_ptr<ServerState>& server) {
    for (;;) {
        const bool waiting = c->buf.size() == 0;
        {
            std::lock_guard lk(c->m);
            if (c->close_after) break;
            c->reading = true;
            // Nothing of a request here yet: this connection may give way
            // when the server is full.
            c->idle = waiting;
            if (waiting) c->idle_since = Clock::now();
        }
        bool ready = !waiting || wait_readable(c->fd, kIdleWait) > 0;
        {
            std::lock_guard lk(c->m);
            c->idle = false;
            c->head_since = Clock::now();
            if (c->evicted) ready = false;
        }
        boost::system::error_code ec;
        if (ready) {
            c->parser.emplace();
            c->parser->header_limit(kHeadLimit);
            c->parser->body_limit(boost::none);
            c->stream.limits(Clock::now() + c->head_time, c->head_time);
            c->body_deadline.reset();
            bhttp::read_header(c->stream, c->buf, *c->parser, ec);
        }
        {
            std::lock_guard lk(c->m);
            c->reading = false;
            // Made room for another while its head came in: the socket is
            // already shut, so the request could not be answered.
            if (c->evicted) ready = false;
        }
        if (!ready) break;
        if (ec) {
            if (is_parse_error(ec)) answer_bad_request(*c);
            break;
        }

        auto& p = *c->parser;
        if (!framing_is_sound(p)) {
            answer_bad_request(*c);
            break;
        }
        bool has_body = !p.is_done();
        c->keep_alive = p.keep_alive();
        c->version = p.http_version;
        bool expect = false;
        if (has_body && p.http_version >= 11)
            for (const auto& [k, v] : p.headers)
                if (iequals(k, "Expect") && contains_token(v, "100-continue")) expect = true;
        auto req = std::make_unique<Request>(c, std::move(p.method), std::move(p.target), std::move(p.headers),
                                             has_body, expect);
        if (!deliver(server, req)) {
            {
                std::lock_guard lk(c->m);
                c->close_after = true;
            }
            req.reset();  // answers 500
        }

        std::unique_lock lk(c->m);
        c->cv.wait(lk, [&] { return c->holders == 0; });
        if (c->broken || !c->keep_alive || !c->parser->is_done()) c->close_after = true;
    }
}

// A connection's thread. Whatever fails inside, the socket is closed and the
// server counts the connection as gone.
void serve(std::shared_ptr<Connection> c, std::weak_ptr<ServerState> server) {
    try {
        serve_requests(c, server);
    } catch (const std::exception& e) {
        if (auto st = server.lock()) st->report(std::string("a connection failed: ") + e.what());
    } catch (...) {
        if (auto st = server.lock()) st->report("a connection failed");
    }
    try {
        {
            // A failure above may have left an answer in progress: end the
            // exchange and wait for its writer before the socket goes.
            std::unique_lock lk(c->m);
            if (c->holders > 0) {
                c->close_after = true;
                ::shutdown(c->fd, SHUT_RDWR);
                c->cv.wait(lk, [&] { return c->holders == 0; });
            }
        }
        lingering_close(*c);
    } catch (...) {
        std::lock_guard lk(c->m);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    if (auto st = server.lock()) {
        {
            std::lock_guard lk(st->m);
            --st->live;
        }
        // The acceptor may be waiting for a free place.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(st->wake_fd, &one, sizeof one);
    }
}

}  // namespace

// At the cap, closes the connections that have waited longest for a request,
// and after them those whose request head has been coming in longest (a
// client that sends its head a byte at a time holds a place as surely as
// one that sends nothing), as many as needed to make one place. A
// connection with a request being answered is never closed. True when a
// connection may be accepted now; false when the caller should wait for one
// to end.
bool ServerState::make_room() {
    std::vector<std::shared_ptr<Connection>> all;
    std::size_t over = 0;
    {
        std::lock_guard lk(m);
        if (live < max_connections) return true;
        over = live - max_connections + 1;
        all.reserve(conns.size());
        for (auto& w : conns)
            if (auto c = w.lock()) all.push_back(std::move(c));
    }
    using Waiting = std::vector<std::pair<Clock::time_point, Connection*>>;
    Waiting idle, heads;
    for (auto& c : all) {
        std::lock_guard lk(c->m);
        if (c->evicted) {
            // Already on its way out: it makes its place once its thread ends.
            if (over > 0) --over;
        } else if (c->fd >= 0 && c->idle) {
            idle.emplace_back(c->idle_since, c.get());
        } else if (c->fd >= 0 && c->reading) {
            heads.emplace_back(c->head_since, c.get());
        }
    }
    auto evict = [&](Waiting& waiting, bool want_idle) {
        std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < waiting.size() && over > 0; ++i) {
            Connection& c = *waiting[i].second;
            std::lock_guard lk(c.m);
            // Its state may have moved on since it was looked at.
            if (c.evicted || c.fd < 0 || !c.reading || c.idle != want_idle) continue;
            c.evicted = true;
            c.close_after = true;
            ::shutdown(c.fd, SHUT_RDWR);
            --over;
        }
    };
    evict(idle, true);
    evict(heads, false);
    return false;
}

void ServerState::accept_connections() {
    const int listen_fd = acceptor.native_handle();
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[1].revents != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
            if (closing) return;
            continue;
        }
        // A connection waits. When full, wait for one to end (its thread
        // wakes us) before taking it.
        if (!make_room()) {
            pollfd w{wake_fd, POLLIN, 0};
            if (::poll(&w, 1, 50) > 0) {
                std::uint64_t value = 0;
                [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
                if (closing) return;
            }
            continue;
        }
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: back off a little instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd w{wake_fd, POLLIN, 0};
                ::poll(&w, 1, 50);
            }
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Connection>(fd, options.head_time, options.body_time);
        {
            std::lock_guard lk(m);
            if (stopped || closing) return;
            std::erase_if(conns, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
            conns.push_back(conn);
            ++live;
        }
        // A detached thread per connection: it ends by itself once its socket
        // is done, so shutting down never waits for a long streamed answer.
        if (!platform::spawn_detached([conn, weak = weak_from_this()]() mutable { serve(std::move(conn), std::move(weak)); })) {
            std::lock_guard lk(m);
            --live;
        }
    }
}

void ServerState::accept_loop() {
    try {
        accept_connections();
        return;
    } catch (const std::exception& e) {
        report(std::string("stopped accepting: ") + e.what());
    } catch (...) {
        report("stopped accepting");
    }
    // The owner's recv() fails from now on, so it binds a new server.
    {
        std::lock_guard lk(m);
        failed = true;
    }
    cv.notify_all();
}

// ---- Request ----

Request::Request(std::shared_ptr<Connection> conn, std::string method, std::string target, Headers headers,
                 bool has_body, bool expect_continue)
    : conn_(std::move(conn)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      has_body_(has_body),
      expect_continue_(expect_continue) {
    if (conn_) conn_->acquire();
}

Request::~Request() {
    if (!answered_) respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal server error");
    if (conn_) conn_->release();
}

int Request::socket_fd() const { return conn_ ? conn_->fd : -1; }

short Request::leave_events() const { return answered_ && !end_means_left_ ? 0 : POLLRDHUP; }

bool Request::left_by(short revents) const {
    return (revents & (POLLHUP | POLLERR | POLLNVAL | leave_events())) != 0;
}

bool Request::client_left() const {
    const int fd = socket_fd();
    if (fd < 0) return false;
    pollfd p{fd, leave_events(), 0};
    return ::poll(&p, 1, 0) > 0 && left_by(p.revents);
}

void Request::abandon() {
    if (answered_) return;
    answered_ = true;
    if (conn_) conn_->decide_close(true);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

util::Result<std::size_t> Request::read_body(std::span<char> out) {
    if (!conn_ || !has_body_ || out.empty()) return std::size_t{0};
    Connection& c = *conn_;
    if (!c.parser || c.parser->is_done()) return std::size_t{0};
    if (c.read_failed) return util::Error(util::ErrorKind::Other, "request body unreadable after an earlier error");
    if (expect_continue_ && !continue_sent_ && !answered_) {
        continue_sent_ = true;
        if (!c.send({"HTTP/1.1 100 Continue\r\n\r\n"})) {
            c.read_failed = true;
            return util::Error(util::ErrorKind::Other, "could not send 100 Continue");
        }
    }
    // The whole body has a time limit, like the head: a client that sends a
    // byte now and then must not keep the handler reading for ever.
    if (!c.body_deadline) c.body_deadline = Clock::now() + c.body_time;
    c.stream.limits(*c.body_deadline, kBodyIdle);
    auto& p = *c.parser;
    for (;;) {
        p.out = out.data();
        p.room = out.size();
        boost::system::error_code ec;
        bhttp::read_some(c.stream, c.buf, p, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t n = out.size() - p.room;
        p.out = nullptr;
        p.room = 0;
        if (ec) {
            c.read_failed = true;
            if (ec == net::error::timed_out) return util::Error(util::ErrorKind::TimedOut, "request body timed out");
            if (ec == bhttp::error::partial_message || ec == net::error::eof)
                return util::Error(util::ErrorKind::UnexpectedEof, "request body ended early");
            if (is_parse_error(ec)) return util::Error(util::ErrorKind::InvalidData, ec.message());
            return util::Error(util::ErrorKind::Other, ec.message());
        }
        if (n > 0 || p.is_done()) return n;
    }
}

// What every answer settles first: once only, a valid status, whether the
// connection ends after it, and whether a body may be sent at all.
std::optional<Request::AnswerStart> Request::begin_answer(int status, const Headers& headers) {
    if (answered_) return std::nullopt;
    answered_ = true;
    if (!conn_) return std::nullopt;
    AnswerStart a;
    a.status = status < 100 || status > 999 ? 500 : status;
    for (const auto& [k, v] : headers)
        if (iequals(k, "Connection") && contains_token(v, "close")) a.caller_close = true;
    a.head_only = method_ == "HEAD";
    // No Content-Length where the protocol forbids a body outright.
    a.bodiless = a.status < 200 || a.status == 204 || a.status == 304;
    return a;
}

bool Request::respond(int status, const Headers& headers, std::string_view body) {
    auto a = begin_answer(status, headers);
    if (!a) return false;
    Framing framing = a->bodiless ? Framing::None : Framing::Length;
    std::string head = conn_->head(a->status, headers, framing, body.size(), a->caller_close, a->head_only);
    if (a->head_only || a->bodiless) body = {};
    return conn_->send({head, body});
}

std::unique_ptr<BodyWriter> Request::respond_stream(int status, const Headers& headers) {
    auto a = begin_answer(status, headers);
    if (!a) return nullptr;
    // HTTP/1.0 clients know no chunks: the body then runs to the close.
    Framing framing = a->bodiless ? Framing::None
                      : conn_->version >= 11 ? Framing::Chunked
                      : a->head_only         ? Framing::None
                                             : Framing::ToClose;
    std::string head = conn_->head(a->status, headers, framing, 0, a->caller_close, a->head_only);
    if (!conn_->send({head})) return nullptr;
    return std::make_unique<StreamWriter>(conn_, framing == Framing::Chunked, a->head_only || a->bodiless);
}

std::unique_ptr<BodyWriter> Request::respond_stream(int status, const Headers& headers, std::uint64_t length) {
    auto a = begin_answer(status, headers);
    if (!a) return nullptr;
    Framing framing = a->bodiless ? Framing::None : Framing::Length;
    std::string head = conn_->head(a->status, headers, framing, static_cast<std::size_t>(length), a->caller_close, false);
    if (!conn_->send({head})) return nullptr;
    return std::make_unique<StreamWriter>(conn_, false, a->head_only || a->bodiless, length);
}

// ---- Server ----

Server::Server(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

void raise_descriptor_limit() noexcept {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::size_t default_connection_cap() noexcept {
    constexpr std::size_t kMost = 4096;  // each connection is a thread
    constexpr std::size_t kLeast = 16;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMost;
    auto soft = static_cast<std::size_t>(lim.rlim_cur);
    // Half of what is left after a reserve for files, pipes and the like: a
    // proxied connection holds a provider connection beside its own socket.
    std::size_t cap = soft > 64 ? (soft - 64) / 2 : 0;
    return std::clamp(cap, kLeast, kMost);
}

util::Result<std::unique_ptr<Server>> Server::bind(const std::string& host, std::uint16_t port, ServerOptions options) {
    try {
        return bind_server(host, port, std::move(options));
    } catch (const std::exception& e) {
        // Creating the reactor or a thread fails when descriptors or memory run out.
        return util::Error(std::string("could not listen: ") + e.what());
    } catch (...) {
        return util::Error("could not listen");
    }
}

util::Result<std::unique_ptr<Server>> Server::bind_server(const std::string& host, std::uint16_t port,
                                                          ServerOptions options) {
    auto st = std::make_shared<ServerState>();
    st->max_connections = options.max_connections ? options.max_connections : default_connection_cap();
    st->options = std::move(options);
    boost::system::error_code ec;
    tcp::endpoint ep;
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
        ep = tcp::endpoint(addr, port);
    } else {
        tcp::resolver resolver(st->io);
        auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
        if (ec) return util::Error(ec.message());
        if (found.empty()) return util::Error("no address for " + host);
        ep = found.begin()->endpoint();
    }
    // Close-on-exec from the start: a child process must never inherit the port.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::Error(std::strerror(errno));
    st->acceptor.assign(ep.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return util::Error(ec.message());
    }
    st->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) st->acceptor.bind(ep, ec);
    if (!ec) st->acceptor.listen(kBacklog, ec);
    if (ec) return util::Error(ec.message());
    auto local = st->acceptor.local_endpoint(ec);
    if (ec) return util::Error(ec.message());
    st->port = local.port();
    // Non-blocking so a connection that vanished between poll and accept
    // cannot stall the acceptor.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return util::Error(std::strerror(errno));
    st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wake_fd < 0) return util::Error(std::strerror(errno));
    // Owned before the acceptor starts, so any failure from here on still
    // ends in the server's own clean-up.
    std::unique_ptr<Server> server(new Server(st));
    try {
        st->acceptor_thread = std::thread([raw = st.get()] { raw->accept_loop(); });
    } catch (const std::system_error& e) {
        return util::Error(e.what());
    }
    return server;
}

Server::~Server() {
    auto& st = *state_;
    st.closing = true;
    std::uint64_t one = 1;
    while (::write(st.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (st.acceptor_thread.joinable()) st.acceptor_thread.join();
    // Closed here and now: the port may be bound again right after.
    boost::system::error_code ec;
    st.acceptor.close(ec);

    std::vector<std::weak_ptr<Connection>> conns;
    std::deque<std::unique_ptr<Request>> queued;
    {
        std::lock_guard lk(st.m);
        st.stopped = true;
        conns.swap(st.conns);
        queued.swap(st.queue);
    }
    st.cv.notify_all();
    for (auto& w : conns)
        if (auto c = w.lock()) c->stop();
    queued.clear();  // each answers 500 and its connection closes
}

std::uint16_t Server::port() const { return state_->port; }

util::Result<std::unique_ptr<Request>> Server::recv() {
    auto st = state_;
    std::unique_lock lk(st->m);
    st->cv.wait(lk, [&] { return st->unblocks > 0 || st->stopped || st->failed || !st->queue.empty(); });
    if (st->unblocks > 0) {
        --st->unblocks;
        return util::Error(util::ErrorKind::Interrupted, "unblocked");
    }
    if (st->stopped || st->failed) return util::Error(util::ErrorKind::Interrupted, "server stopped");
    auto req = std::move(st->queue.front());
    st->queue.pop_front();
    return req;
}

void Server::unblock() {
    {
        std::lock_guard lk(state_->m);
        ++state_->unblocks;
    }
    state_->cv.notify_all();
}

}  // namespace platform::http
