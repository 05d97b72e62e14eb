// The helper's HTTP server over real loopback sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.hpp"
#include "testutil.hpp"

using platform::http::Request;
using platform::http::Server;
using testutil::RawResponse;
using namespace std::chrono_literals;

namespace {

using Handler = std::function<void(std::unique_ptr<Request>)>;

// Answers with what it saw: request line, headers, then the body read in
// small pieces so that several reads are needed.
void echo(std::unique_ptr<Request> req) {
    std::string text = req->method() + " " + req->target() + "\n";
    for (const auto& [k, v] : req->headers()) text += k + ": " + v + "\n";
    text += "\n";
    // Seven bytes per read makes a multi-read body certain: the 43-byte payload in
    // ReadsRequestBodies takes six full reads, one 1-byte read, then a read returning 0.
    char buf[7];
    for (;;) {
        auto n = req->read_body(buf);
        // An empty optional (read failure) and a zero count (end of body) both stop the loop, and
        // whatever was read so far is still echoed back.
        if (!n || *n == 0) break;
        text.append(buf, *n);
    }
    // KeepsTargetAndHeadersAsReceived sends "X-Dup: 1" and later "x-dup: 2" and expects "1" here.
    // That only holds if lookup ignores letter case and returns the first match.
    std::string first_dup(req->header("X-DUP").value_or("-"));
    // Most tests check only a prefix of this body ("GET /x\n") or the part after the first blank
    // line, which is the body as the handler read it.
    req->respond(200, {{"Content-Type", "text/plain"}, {"X-First-Dup", first_dup}}, text);
}

// A server on a free port with one thread receiving and handling requests.
class Loop {
public:
    // Port 0 lets the kernel pick a free port. A failed bind throws, so a test never runs against
    // a missing server.
    explicit Loop(Handler handler = echo, platform::http::ServerOptions options = {}) {
        auto bound = Server::bind("127.0.0.1", 0, std::move(options));
        if (!bound) throw std::runtime_error("bind failed: " + bound.error().message);
        server_ = std::move(*bound);
        // The thread reads server_, which is set just above; stop() must join it before server_ is
        // reset.
        thread_ = std::thread([this, handler] {
            for (;;) {
                // recv blocks for the next request. It fails only after unblock() (or on error),
                // and that ends the thread.
                auto req = server_->recv();
                if (!req) return;
                // Counted before the handler runs, so a handler that hands its request to another
                // thread is still counted. Tests use this to prove bad or smuggled input never
                // reached a handler.
                ++received;
                handler(std::move(*req));
            }
        });
    }
    ~Loop() { stop(); }
    // Repeat calls do nothing because of the null check. unblock wakes the blocked recv so join
    // can return, and the server is destroyed only after its last user, the thread, is gone.
    void stop() {
        if (!server_) return;
        server_->unblock();
        thread_.join();
        server_.reset();
    }
    // Only valid before stop(), which releases the server.
    std::uint16_t port() const { return server_->port(); }
    std::atomic<int> received{0};

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

// A raw client connection that reads answers one by one.
struct Client {
    explicit Client(std::uint16_t port) : fd(testutil::connect_loopback(port)) {}
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    // Loops because send may write only part of the data. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would kill the test process.
    bool send(const std::string& s) const {
        std::size_t sent = 0;
        while (sent < s.size()) {
            ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // False on timeout; `eof` tells whether the peer closed.
    bool fill(bool& eof, std::chrono::milliseconds timeout = 10s) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        eof = n <= 0;
        if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Parses the buffered bytes before reading more, so a second pipelined answer already in
    // pending is returned without blocking. The parsed bytes are removed, leaving any following
    // answer at the front.
    std::optional<RawResponse> answer(bool skip_interim = true) {
        for (;;) {
            std::size_t used = 0;
            if (auto r = testutil::parse_response(pending, &used)) {
                r->raw = pending.substr(0, used);
                pending.erase(0, used);
                // An interim 100 Continue is skipped unless the caller asks for it, as
                // SendsContinueBeforeReadingBody does.
                if (r->status == 100 && skip_interim) continue;
                return r;
            }
            bool eof = false;
            // A timeout, or EOF before a whole answer arrives, yields nullopt.
            if (!fill(eof) || eof) return std::nullopt;
        }
    }
    // Keeps reading and buffering until EOF. Data arriving resets nothing except the per-poll 10 s
    // wait, so it returns false only after 10 s with no activity.
    bool closed_by_peer() {
        for (;;) {
            bool eof = false;
            if (!fill(eof)) return false;
            if (eof) return true;
        }
    }
    // Negative if the connect failed; tests that open many connections check this.
    int fd;
    std::string pending;
};

// Builds a complete request head. extra must carry its own CRLF, for example get("/one",
// "Connection: close\r\n"), and the final CRLF ends the head.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

}  // namespace

TEST(HttpServer, AnswersWithKnownLength) {
    Loop loop;
    auto r = testutil::http_get(loop.port(), "/hello", "t");
    ASSERT_EQ(r.status, 200);
    // rfind with position 0 acts as a starts-with test.
    EXPECT_EQ(r.raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // A plain respond frames the body by length, not by chunks.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body.rfind("GET /hello\n", 0), 0u);
}

TEST(HttpServer, StreamsChunkedAnswer) {
    // The empty part sits before " last", and the body must still end with " last". So an empty
    // write must not end the chunked stream.
    const std::vector<std::string> parts = {"first ", std::string(100000, 'x'), "", " last"};
    Loop loop([&](std::unique_ptr<Request> req) {
        auto w = req->respond_stream(206, {{"Content-Type", "video/mp2t"}});
        ASSERT_TRUE(w);
        for (const auto& p : parts) EXPECT_TRUE(w->write(p));
        EXPECT_TRUE(w->finish());
        // Once finished, the writer refuses further data.
        EXPECT_FALSE(w->write("after the end"));
    });
    auto r = testutil::http_get(loop.port(), "/s", "t");
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.raw.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_EQ(r.body, parts[0] + parts[1] + parts[2] + parts[3]);
}

TEST(HttpServer, KeepsConnectionsAliveAsAsked) {
    struct Case {
        const char* name;
        std::string first;
        bool stays_open;
    };
    // HTTP/1.1 stays open unless asked to close; HTTP/1.0 closes unless asked to keep alive.
    const std::vector<Case> cases = {
        {"1.1 default", get("/one"), true},
        {"1.1 close", get("/one", "Connection: close\r\n"), false},
        {"1.0 default", "GET /one HTTP/1.0\r\n\r\n", false},
        {"1.0 keep-alive", "GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case; it closes when the iteration ends.
        Client client(loop.port());
        // Both requests at once: the answers must still come in order.
        ASSERT_TRUE(client.send(c.first + get("/two")));
        auto a = client.answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body.rfind("GET /one\n", 0), 0u);
        if (c.stays_open) {
            auto b = client.answer();
            ASSERT_TRUE(b);
            EXPECT_EQ(b->body.rfind("GET /two\n", 0), 0u);
        } else {
            // A server that will close says so in the answer, then hangs up without answering
            // /two.
            EXPECT_EQ(a->header("Connection"), "close");
            EXPECT_TRUE(client.closed_by_peer());
        }
    }
}

TEST(HttpServer, KeepsTargetAndHeadersAsReceived) {
    Loop loop;
    // The percent-escapes in the target must arrive undecoded. Header names keep their letter case
    // and order, and the duplicate stays a separate entry.
    auto r = testutil::raw_exchange(loop.port(),
                                    "GET /a%2Fb?x=%20&y HTTP/1.1\r\nHost: t\r\nX-Dup: 1\r\nx-MiXed: v\r\n"
                                    "x-dup: 2\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /a%2Fb?x=%20&y\nHost: t\nX-Dup: 1\nx-MiXed: v\nx-dup: 2\nConnection: close\n\n");
    EXPECT_EQ(r.header("X-First-Dup"), "1");
}

TEST(HttpServer, SkipsAnswerHeadersThatCouldInject) {
    Loop loop([](std::unique_ptr<Request> req) {
        // The space and tab in X-Good are allowed in a value. A CRLF or NUL in a value, or a space
        // in a name, must drop that header. The explicit length keeps the NUL in the string.
        req->respond(200, {{"X-Good", "a b\tc"}, {"X-Bad", "x\r\nInjected: yes"}, {"Bad Name", "v"}, {"X-Nul", std::string("a\0b", 3)}},
                     "ok");
    });
    auto r = testutil::http_get(loop.port(), "/", "t");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Good"), "a b\tc");
    // "Injected" is checked too: if the CRLF had been written, it would show up as its own header.
    for (const char* name : {"X-Bad", "Injected", "Bad Name", "X-Nul"}) EXPECT_FALSE(r.header(name)) << name;
    EXPECT_EQ(r.body, "ok");
}

TEST(HttpServer, ReadsRequestBodies) {
    const std::string payload = "The quick brown fox jumps over the lazy dog";
    struct Case {
        const char* name;
        std::string request;
    };
    // Chunk sizes are hex: 4 covers "The " and 0x27 = 39 covers the rest of the 43-byte payload,
    // then 0 ends the body.
    const std::vector<Case> cases = {
        {"content-length", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(payload.size()) +
                               "\r\n\r\n" + payload},
        {"chunked", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nThe \r\n" +
                        std::string("27\r\n") + payload.substr(4) + "\r\n0\r\n\r\n"},
    };
    Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(loop.port());
        // A second request right behind the body must be read as a request.
        ASSERT_TRUE(client.send(c.request + get("/after")));
        auto a = client.answer();
        ASSERT_TRUE(a);
        // echo puts a blank line between the headers and the body it read.
        auto sep = a->body.find("\n\n");
        ASSERT_NE(sep, std::string::npos);
        EXPECT_EQ(a->body.substr(sep + 2), payload);
        auto b = client.answer();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->body.rfind("GET /after\n", 0), 0u);
    }
}

TEST(HttpServer, SendsContinueBeforeReadingBody) {
    Loop loop;
    Client client(loop.port());
    ASSERT_TRUE(client.send("PUT /u HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // Asks answer() to return the interim 100 rather than skip it.
    auto interim = client.answer(false);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    // The body is sent only after the 100 arrived, so the server had to send it with no body bytes
    // received.
    ASSERT_TRUE(client.send("hello"));
    auto a = client.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.substr(a->body.find("\n\n") + 2), "hello");
}

TEST(HttpServer, ClosesWhenHandlerLeftBodyUnread) {
    // This handler answers without reading the body.
    Loop loop([](std::unique_ptr<Request> req) { req->respond(413, {}, "no"); });
    Client client(loop.port());
    // The body looks like a request; it must never be taken for one.
    std::string body = get("/smuggled");
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    auto a = client.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_peer());
    // Only the POST reached the handler.
    EXPECT_EQ(loop.received.load(), 1);
}

TEST(HttpServer, DroppedRequestGets500) {
    // The handler drops its request without answering. The server must still send a 500 with a
    // non-empty body.
    Loop loop([](std::unique_ptr<Request>) {});
    auto r = testutil::http_get(loop.port(), "/", "t");
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.body.empty());
}

TEST(HttpServer, UnblockFailsRecvAndPortIsFreeAfterwards) {
    auto bound = Server::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message;
    auto server = std::move(*bound);
    auto port = server->port();
    // recv runs on another thread so that unblock() can be called while it waits.
    auto pending = std::async(std::launch::async, [&] { return server->recv().ok(); });
    server->unblock();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pending.get());

    // Rebinding the same port after the reset shows that destroying the server released its
    // listening socket.
    server.reset();
    auto again = Server::bind("127.0.0.1", port);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)->port(), port);
}

TEST(HttpServer, DestroyingClosesIdleAndAnswersQueued) {
    auto bound = Server::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    auto server = std::move(*bound);
    // One connection sends nothing. The other sends a head that no recv call ever takes, because
    // no Loop runs here.
    Client idle(server->port());
    Client queued(server->port());
    ASSERT_TRUE(queued.send(get("/never-received")));
    // Nothing observable tells when the head was queued; loopback parsing
    // takes far less than this.
    std::this_thread::sleep_for(300ms);
    // Destroying the server answers the queued request with 500, then closes both connections.
    server.reset();
    auto a = queued.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
    EXPECT_TRUE(queued.closed_by_peer());
    EXPECT_TRUE(idle.closed_by_peer());
}

TEST(HttpServer, BindingBusyPortFails) {
    Loop loop;
    // The port is still held by loop, so binding it again must fail with a message.
    auto second = Server::bind("127.0.0.1", loop.port());
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().message.empty());
}

TEST(HttpServer, SurvivesBadInput) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;  // 0: no answer expected, the client just hangs up
    };
    const std::vector<Case> cases = {
        {"malformed request line", "GET\r\n\r\n", 400},
        {"bad version", "GET / HTTP/x.y\r\nHost: t\r\n\r\n", 400},
        {"binary junk", std::string("\x01\x02\xff\x00junk\r\n\r\n", 12), 400},
        {"huge header block", "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 400},
        {"nothing, then gone", "", 0},
        {"half a head, then gone", "GET / HTTP/1.1\r\nHos", 0},
    };
    Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client sends its bytes (maybe none) and closes when it leaves scope; the send result
        // is not checked.
        if (c.status == 0) {
            Client client(loop.port());
            ASSERT_GE(client.fd, 0);
            client.send(c.bytes);
        } else {
            auto r = testutil::raw_exchange(loop.port(), c.bytes);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, "Bad request");
        }
        // Still serving.
        EXPECT_EQ(testutil::http_get(loop.port(), "/ok", "t").status, 200);
    }
    EXPECT_EQ(loop.received.load(), static_cast<int>(cases.size()));
}

TEST(HttpServer, StreamWriteFailsSoonAfterClientLeaves) {
    std::promise<std::pair<bool, int>> outcome;  // (a write failed, writes made)
    Loop loop([&](std::unique_ptr<Request> req) {
        auto w = req->respond_stream(200, {});
        const std::string chunk(64 * 1024, 'v');
        int writes = 0;
        bool failed = false;
        // Bounded at 20000 writes of 64 KiB (about 1.3 GB), so the test ends even if writes never
        // fail.
        while (writes < 20000 && !failed) {
            failed = !w->write(chunk);
            ++writes;
        }
        // Finishing fails too, since the client is gone.
        EXPECT_FALSE(w->finish());
        outcome.set_value({failed, writes});
    });
    {
        Client client(loop.port());
        ASSERT_TRUE(client.send(get("/live")));
        bool eof = false;
        // Seeing the first bytes proves the stream started. The client then closes as it leaves
        // scope.
        ASSERT_TRUE(client.fill(eof));
        ASSERT_FALSE(eof);
    }
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    auto [failed, writes] = result.get();
    EXPECT_TRUE(failed);
    // Fewer than 20000 writes means the failure came before the cap, not from it.
    EXPECT_LT(writes, 20000);
}

TEST(HttpServer, ServesManyConnectionsAtOnceAndCleansUp) {
    constexpr int kClients = 500;
    // Raises the open-file limit to 2000 (4 per client), capped by the hard limit, so 500 client
    // sockets and their server ends fit. Return values are not checked.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 4 * kClients) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * kClients);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Baselines are taken before Loop exists, so anything left after it is gone shows as growth.
    const int threads = testutil::thread_count();
    const int fds = testutil::open_fd_count();
    {
        Loop loop;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Client>(loop.port()));
            ASSERT_GE(clients.back()->fd, 0) << i;
        }
        // All clients connect before any sends, so all 500 connections are open at once.
        for (int i = 0; i < kClients; ++i)
            ASSERT_TRUE(clients[i]->send(get("/n" + std::to_string(i), "Connection: close\r\n")));
        for (int i = 0; i < kClients; ++i) {
            auto a = clients[i]->answer();
            ASSERT_TRUE(a) << i;
            EXPECT_EQ(a->body.rfind("GET /n" + std::to_string(i) + "\n", 0), 0u);
        }
        EXPECT_EQ(loop.received.load(), kClients);
    }
    // Polled because teardown may finish after the destructor returns; counts must come back to
    // the baseline within 20 s.
    EXPECT_TRUE(testutil::eventually([&] { return testutil::thread_count() <= threads; }, 20s))
        << testutil::thread_count() << " threads, was " << threads;
    EXPECT_TRUE(testutil::eventually([&] { return testutil::open_fd_count() <= fds; }, 20s))
        << testutil::open_fd_count() << " fds, was " << fds;
}

// Framing the server cannot read exactly is refused, never guessed at: a
// body read as "no body" would be parsed as the next request.
TEST(HttpServer, RefusesBodyFramingItCannotRead) {
    const std::string smuggled = get("/smuggled");
    struct Case {
        const char* name;
        std::string head;
    };
    // Unknown codings, chunked not last, chunked beside a length, and chunked in HTTP/1.0 all make
    // the body's end unknowable.
    const std::vector<Case> cases = {
        {"gzip", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"},
        {"xchunked", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n"},
        {"chunked, identity", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n"},
        {"two codings in two fields", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
        {"chunked beside a length", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
                                        std::to_string(smuggled.size()) + "\r\n"},
        {"chunked in HTTP/1.0", "POST /p HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"},
    };
    Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(loop.port());
        // The smuggled GET follows the head directly, so it would be parsed as a request if the
        // body were taken as empty.
        ASSERT_TRUE(client.send(c.head + "\r\n" + smuggled));
        auto a = client.answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 400);
        EXPECT_EQ(a->header("Connection"), "close");
        EXPECT_TRUE(client.closed_by_peer());
    }
    EXPECT_EQ(loop.received.load(), 0) << "neither the request nor the one inside its body was handed on";
    // Plain chunked framing, in any letter case, is still read.
    Client client(loop.port());
    // Extra spaces and a capital letter in the value are still read as chunked; the chunk size 2
    // covers "ok".
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n"));
    auto a = client.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body.substr(a->body.find("\n\n") + 2), "ok");
}

// A body trickling in a byte at a time, each well within the quiet limit,
// still ends at the body's time limit.
TEST(HttpServer, ABodyMustArriveWithinItsTimeLimit) {
    platform::http::ServerOptions options;
    // A total limit for the body, separate from the quiet limit between reads.
    options.body_time = 1500ms;
    std::promise<std::pair<bool, std::size_t>> outcome;  // (the read failed, bytes read)
    Loop loop(
        [&](std::unique_ptr<Request> req) {
            char buf[64];
            std::size_t got = 0;
            bool failed = false;
            for (;;) {
                auto n = req->read_body(buf);
                if (!n) {
                    failed = true;
                    break;
                }
                if (*n == 0) break;
                got += *n;
            }
            outcome.set_value({failed, got});
            req->respond(400, {}, "slow");
        },
        options);
    Client client(loop.port());
    // The head declares 1000 bytes. At one byte per 100 ms, the whole body would take about 100 s.
    ASSERT_TRUE(client.send("POST /log HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
    std::atomic<bool> stop{false};
    // Stops when told or when a send fails because the server closed.
    std::thread drip([&] {
        while (!stop && client.send("x")) std::this_thread::sleep_for(100ms);
    });
    auto result = outcome.get_future();
    auto start = std::chrono::steady_clock::now();
    const bool ready = result.wait_for(20s) == std::future_status::ready;
    // Stopped and joined before any assertion, so the thread never outlives client.
    stop = true;
    drip.join();
    ASSERT_TRUE(ready) << "the body was still being read after 20 s";
    auto [failed, got] = result.get();
    EXPECT_TRUE(failed);
    EXPECT_LT(got, 1000u);
    // The read must fail long before the body could complete, allowing slack above the 1.5 s
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// At its connection cap the server closes the connections that have waited
// longest for a request, and goes on answering; a connection busy with a
// request is never closed for room.
TEST(HttpServer, AtItsCapTheLongestIdleConnectionsMakeRoom) {
    platform::http::ServerOptions options;
    // 1 busy + 11 idle + 1 fresh connection exceed this cap of 8 by 5.
    options.max_connections = 8;
    std::promise<void> release;
    auto released = release.get_future().share();
    Loop loop(
        [&](std::unique_ptr<Request> req) {
            if (req->target() == "/slow") {
                // The request moves to a detached thread, so the loop thread can go on receiving
                // while this connection stays busy until release.
                std::thread([r = std::move(req), released]() mutable {
                    released.wait();
                    r->respond(200, {}, "slow done");
                }).detach();
                return;
            }
            echo(std::move(req));
        },
        options);
    Client busy(loop.port());
    ASSERT_TRUE(busy.send(get("/slow")));
    // Waiting here makes the busy connection count as busy before the idle ones arrive.
    ASSERT_TRUE(testutil::eventually([&] { return loop.received.load() == 1; }));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 11; ++i) {
        idle.push_back(std::make_unique<Client>(loop.port()));
        ASSERT_GE(idle.back()->fd, 0);
        // Accepted in order, so each has waited longer than the next.
        std::this_thread::sleep_for(50ms);
    }
    // A new client is answered at once.
    auto r = testutil::raw_exchange(loop.port(), get("/fresh", "Connection: close\r\n"), 10s);
    EXPECT_EQ(r.status, 200);
    // 1 busy + 11 idle + 1 fresh with room for 8: the five idle longest went.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(idle[i]->closed_by_peer()) << i;
    // poll with a zero timeout returning 0 means no EOF and no data are pending, so the six newest
    // idle connections are still open.
    for (int i = 5; i < 11; ++i) {
        pollfd p{idle[i]->fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << i << " is still open";
    }
    // The newest idle connection still serves requests.
    ASSERT_TRUE(idle.back()->send(get("/later")));
    // The newest idle connection was kept and still works.
    auto later = idle.back()->answer();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
    // Lets the detached thread answer; the busy connection was never closed for room.
    release.set_value();
    auto slow = busy.answer();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "slow done");
}
