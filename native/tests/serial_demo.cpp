// The /demo/ route against a stand-in development server on its fixed port
// 5180; serial because the port is the machine's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "context.hpp"
#include "server/helper.hpp"
#include "testutil.hpp"

using namespace std::chrono_literals;

namespace {

// The fixed port the /demo/ route is expected to forward to. Binding it fails when another process
// already holds it, and each test checks that through dev.fd before going on.
constexpr std::uint16_t kDevPort = 5180;

// Accepts connections on 127.0.0.1:5180, records each request head (and
// anything sent after it), and answers every one with `answer`.
struct DevServer {
    // Listening socket, or -1 when bind or listen failed; in that case no serving thread is
    // started and the destructor has nothing to close.
    int fd = -1;
    std::string answer;
    // Guards requests, which the serve thread appends to while the test thread copies them through
    // seen().
    std::mutex m;
    std::vector<std::string> requests;
    // Set by the destructor, but serve() checks it only between connections. It is the shutdown of
    // fd that wakes an accept that is already waiting.
    std::atomic<bool> stop{false};
    std::thread thread;

    // SO_REUSEADDR lets a new DevServer bind 5180 again right after the previous one closed. The
    // case loop in OtherAnswersAreRelayed... does this once per case, while the last exchange's
    // sockets may still linger.
    explicit DevServer(std::string canned) : answer(std::move(canned)) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kDevPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        thread = std::thread([this] { serve(); });
    }
    // The order matters. stop is set first, then shutdown makes the blocked accept fail so serve()
    // returns. The descriptor is closed only after the join, so the thread is no longer using it
    // when it goes.
    ~DevServer() {
        stop = true;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
    // Serves one connection at a time. It reads the head, waits briefly for more bytes, records
    // everything, sends the canned answer unchanged, half-closes, and reads until the client
    // closes.
    void serve() {
        while (!stop) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            // The head can arrive split over several reads. The loop also stops on end of stream
            // or error, so a cut-off head is still recorded as it came.
            while (got.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            // Anything more that arrives soon (a body would) is recorded too,
            // before the answer goes out.
            timeval tv{0, 200000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // Because of the 200 ms receive timeout, any read that waits longer returns n < 0 and
            // ends the loop. Each request therefore waits at least 200 ms before its answer.
            for (;;) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lk(m);
                requests.push_back(got);
            }
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            // After the half-close, a client that reads to the end has the whole answer even
            // without Content-Length, as in the 200 "till the close" case. Draining until the
            // client closes keeps unread bytes from making close() reset the connection.
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }
    // Returns a copy taken under the lock, so a test can inspect it while serve() keeps running.
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return requests;
    }
};

// Runs the real helper server in-process on a port the system picks. LOCALAPPDATA points at a
// fresh TempDir first, so the helper's files land there.
struct Helper {
    testutil::TempDir dir;
    std::uint16_t port = 0;
    std::string host;
    Helper() {
        ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
        // Port 0 lets the system choose a free port. On failure the EXPECT records it and port
        // stays 0, so the later sends go to port 0.
        auto r = server::start_helper_server_on(testutil::test_app(), 0);
        EXPECT_TRUE(r.ok());
        if (r.ok()) port = *r;
        host = "127.0.0.1:" + std::to_string(port);
    }
    testutil::RawResponse send(const std::string& method_and_target, const std::string& extra_headers,
                               const std::string& body = "") {
        // Connection: close asks the helper to end the connection after one answer. Content-Length
        // is added only for a non-empty body, so a GET carries none.
        std::string req = method_and_target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra_headers;
        if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return testutil::raw_exchange(port, req + "\r\n" + body);
    }
};

// Names of the answer's headers in the order received, lower case.
std::vector<std::string> header_names(const testutil::RawResponse& r) {
    std::vector<std::string> out;
    // The pair is taken by value, so lowering name changes only the copy and leaves r.headers as
    // received.
    for (auto [name, value] : r.headers) {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(name);
    }
    return out;
}

// Matches only a line that starts with the name and a colon, without regard to case. The request
// line never matches, and "x-cookie:" does not count as "cookie:".
bool has_header_line(const std::string& request, const std::string& lower_name) {
    std::string lower = request;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\n" + lower_name + ":") != std::string::npos;
}

}  // namespace

TEST(DemoProxy, RelaysARangeAnswerWithNoStore) {
    DevServer dev(
        "HTTP/1.1 206 Partial Content\r\nX-Other: not relayed\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 2-5/10\r\n"
        "Content-Type: video/mp4\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd");
    ASSERT_GE(dev.fd, 0) << "port 5180 is in use by something else";
    Helper h;
    // Two Range headers, the lower-case one first. The dev server must see only "Range:
    // bytes=2-5", so the first one goes along and is written as "Range".
    auto r = h.send("GET /demo/clip.mp4?a=1&b=%20", "range: bytes=2-5\r\nRange: bytes=7-8\r\nCookie: c=1\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "abcd");
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "video/mp4");
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 2-5/10");
    EXPECT_EQ(r.header("Accept-Ranges").value_or(""), "bytes");
    EXPECT_FALSE(r.header("X-Other"));
    // The upstream Content-Length of 4 is not passed on, although the body is the same four bytes.
    EXPECT_FALSE(r.header("Content-Length")) << "streamed without a declared length";
    // Cache-Control first, then the development server's headers in a fixed order.
    auto names = header_names(r);
    // A missing name gives names.size(), so it sorts after every header that is present.
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("cache-control"), pos("content-type"));
    EXPECT_LT(pos("content-type"), pos("content-range"));
    EXPECT_LT(pos("content-range"), pos("accept-ranges"));

    auto seen = dev.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The query, including the %20 escape, reaches the dev server unchanged, not decoded.
    EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), "GET /demo/clip.mp4?a=1&b=%20 HTTP/1.1");
    EXPECT_NE(seen[0].find("\r\nRange: bytes=2-5\r\n"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("bytes=7-8"), std::string::npos) << "only the first Range goes along";
    EXPECT_FALSE(has_header_line(seen[0], "cookie")) << seen[0];
}

// Three upstream answers: a 404 with a body, a 302 that must not be followed, and a 200 whose body
// ends only at the close. The client sends the same POST each time.
TEST(DemoProxy, OtherAnswersAreRelayedAndAPostGoesAsAPlainGet) {
    struct Case {
        std::string canned;
        int status;
        std::string body;
        std::string location;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nnope", 404, "nope", ""},
        {"HTTP/1.1 302 Found\r\nLocation: /demo/elsewhere\r\nContent-Length: 0\r\n\r\n", 302, "", "/demo/elsewhere"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<p>till the close</p>", 200,
         "<p>till the close</p>", ""},
    };
    Helper h;
    for (const auto& c : cases) {
        // A new DevServer per case, each bound to 5180 after the previous one's destructor closed
        // the socket.
        DevServer dev(c.canned);
        ASSERT_GE(dev.fd, 0) << "port 5180 is in use by something else";
        // The JSON body, its Content-Type and its Content-Length must all be dropped: the dev
        // server sees a bare GET.
        auto r = h.send("POST /demo/x", "Content-Type: application/json\r\n", "{\"secret\":\"body\"}");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
        EXPECT_EQ(r.header("Location").value_or(""), c.location);
        auto seen = dev.seen();
        // Following the 302 to /demo/elsewhere would have recorded a second request here.
        ASSERT_EQ(seen.size(), 1u) << "redirects are not followed";
        EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), "GET /demo/x HTTP/1.1");
        EXPECT_EQ(seen[0].find("secret"), std::string::npos) << seen[0];
        EXPECT_FALSE(has_header_line(seen[0], "content-type")) << seen[0];
        EXPECT_FALSE(has_header_line(seen[0], "content-length")) << seen[0];
    }
}

TEST(DemoProxy, ABodyCutShortUpstreamIsCutShortForThePage) {
    // The answer declares 10 bytes but carries 4, and then DevServer half-closes the connection.
    DevServer dev("HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: 10\r\n\r\nabcd");
    ASSERT_GE(dev.fd, 0) << "port 5180 is in use by something else";
    Helper h;
    auto r = h.send("GET /demo/main.js", "");
    // The raw answer is searched because it is chunked. The four bytes appear inside the chunk
    // framing, not as a parsed body.
    EXPECT_NE(r.raw.find("abcd"), std::string::npos) << r.raw;
    // No final chunk: the page must not take the six missing bytes for a whole file.
    EXPECT_EQ(r.raw.find("\r\n0\r\n\r\n"), std::string::npos) << r.raw;
}

// No DevServer is made here, so the connection to 5180 is refused unless another process holds the
// port.
TEST(DemoProxy, NothingListeningGivesTheFixedText) {
    Helper h;
    auto started = std::chrono::steady_clock::now();
    auto r = h.send("GET /demo/", "");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "The demo needs the web dev server: run `npm run dev` in orlet-player.");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=UTF-8");
    // A refused connection must turn into the 502 quickly; six seconds is the bound allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}
