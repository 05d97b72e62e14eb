// Streamed answers of announced length, and streamed answers cut short on
// purpose: the client must be able to tell a broken body from a whole one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "curl_client.hpp"
#include "platform/http_server.hpp"
#include "testutil.hpp"

using platform::http::BodyWriter;
using platform::http::Request;
using platform::http::Server;

namespace {

// Serves every request with `handler` on its own thread until destroyed.
struct Serving {
    explicit Serving(std::function<void(Request&)> handler) {
        auto bound = Server::bind("127.0.0.1", 0);
        EXPECT_TRUE(bound.ok());
        server = std::move(*bound);
        thread = std::thread([this, handler] {
            for (;;) {
                auto req = server->recv();
                if (!req.ok()) return;
                handler(**req);
            }
        });
    }
    ~Serving() {
        server->unblock();
        thread.join();
    }
    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(server->port()) + target; }
    std::unique_ptr<Server> server;
    std::thread thread;
};

// Writes the pieces named by the target, then ends as the target says.
//   /len/N/a,b,c/finish   announced length N, pieces of a, b, c bytes
//   /chunked/a,b/abort    no length; cut short
void scripted(Request& req) {
    std::string t = req.target();
    auto part = [&](int i) {
        std::size_t pos = 1;
        for (int k = 0; k < i; ++k) pos = t.find('/', pos) + 1;
        return t.substr(pos, t.find('/', pos) - pos);
    };
    std::unique_ptr<BodyWriter> w;
    int at = 1;
    if (part(0) == "len") {
        w = req.respond_stream(200, {{"Content-Type", "text/plain"}, {"Content-Length", "999"}},
                               std::stoull(part(1)));
        at = 2;
    } else {
        w = req.respond_stream(200, {{"Content-Type", "text/plain"}});
    }
    if (!w) return;
    std::string sizes = part(at);
    char fill = 'a';
    for (std::size_t pos = 0; pos < sizes.size();) {
        auto comma = sizes.find(',', pos);
        auto n = std::stoul(sizes.substr(pos, comma - pos));
        w->write(std::string(n, fill++));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (part(at + 1) == "abort") w->abort();
    else w->finish();
}

}  // namespace

TEST(HttpStream, AnnouncedLengthAndCutShortAnswers) {
    Serving s(scripted);
    struct Case {
        std::string target;
        bool complete;
        std::string body;  // what arrives
    } cases[] = {
        {"/len/6/2,4/finish", true, "aabbbb"},
        {"/len/6/2,3,9/finish", true, "aabbbc"},  // bytes past the length are not sent
        {"/len/0//finish", true, ""},
        {"/len/6/2,2/finish", false, "aabb"},     // short: finishing cannot make it whole
        {"/len/6/2/abort", false, "aa"},
        {"/chunked/2,3/finish", true, "aabbb"},
        {"/chunked/2,3/abort", false, "aabbb"},   // no last chunk
    };
    for (const auto& c : cases) {
        auto r = testcurl::get(s.url(c.target), {.headers = {}, .timeout_ms = 10'000});
        EXPECT_EQ(r.complete(), c.complete) << c.target << ": " << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        if (c.target.rfind("/len/", 0) == 0) {
            // The announced length, not one the caller slipped into the headers.
            EXPECT_EQ(r.header("Content-Length"), c.target.substr(5, c.target.find('/', 5) - 5)) << c.target;
            EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
        }
    }
}

TEST(HttpStream, WholeAnswersKeepTheConnectionAndBrokenOnesCloseIt) {
    Serving s(scripted);
    const std::string host = "127.0.0.1:" + std::to_string(s.server->port());
    // Two requests on one connection; everything that comes back until the close.
    auto exchange = [&](const std::string& first, const std::string& method = "GET") {
        std::string req = method + " " + first + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n" +
                          "GET /len/3/3/finish HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        int fd = testutil::connect_loopback(s.server->port());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return got;
    };
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\naaa";
    // A whole answer of announced length: the next answer follows on the same connection.
    std::string kept = exchange("/len/4/4/finish");
    EXPECT_EQ(kept, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\naaaa" + second);
    // A cut-short one ends the connection: no second answer.
    std::string cut = exchange("/len/4/2/abort");
    EXPECT_EQ(cut, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\naa");
    std::string chunked = exchange("/chunked/2/abort");
    EXPECT_EQ(chunked, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n2\r\naa\r\n");
    // HEAD: the announced length and no body; the connection goes on.
    std::string head = exchange("/len/5/5/finish", "HEAD");
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n" + second);
}
