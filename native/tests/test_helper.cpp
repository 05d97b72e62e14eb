// The helper's core over real loopback sockets: guard, routes, re-listen,
// resume probe, and bad clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "context.hpp"
#include "platform/http_server.hpp"
#include "server/helper.hpp"
#include "testutil.hpp"

extern char** environ;

using namespace std::chrono_literals;
using server::Route;

namespace {

// A running helper on a free port, logging into a temporary folder.
struct Helper {
    testutil::TempDir dir;
    std::uint16_t port = 0;
    std::string prefix;
    std::string host;

    Helper() {
        ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
        auto r = server::start_helper_server_on(testutil::test_app(), 0);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        if (r.ok()) port = *r;
        prefix = server::current_proxy_prefix();
        host = "127.0.0.1:" + std::to_string(port);
    }
    std::string log() const { return testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log"); }
    std::string token() const { return prefix.substr(7); }
};

// A socket that accepts connections and never answers.
struct SilentListener {
    int fd = -1;
    std::uint16_t port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

}  // namespace

TEST(AppendHex, WritesTwoLowerCaseDigitsPerByte) {
    std::string out = "x";
    server::append_hex(std::string_view("\x00\x0f\x10\xab\xff", 5), out);
    EXPECT_EQ(out, "x000f10abff");
    server::append_hex("", out);
    EXPECT_EQ(out, "x000f10abff");
}

TEST(RouteTable, FirstMatchWins) {
    const std::string p = "/proxy/0123456789abcdef0123456789abcdef";
    const std::string t = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string path;
        bool convert_env;
        Route want;
    } cases[] = {
        {p, false, Route::Proxy},
        {"/subs/" + t, false, Route::Subs},
        {"/warm/" + t, false, Route::Warm},
        {"/remux/" + t, false, Route::Remux},
        {"/remux/" + t, true, Route::Convert},
        {"/__log/" + t, false, Route::PageLog},
        {p + "/", false, Route::Forbidden},
        {"/proxy/ffffffffffffffffffffffffffffffff", false, Route::Forbidden},
        {"/proxy", false, Route::Forbidden},
        {"/proxyfoo.js", false, Route::Forbidden},
        {"/remux/" + t + "x", false, Route::Forbidden},
        {"/__log", false, Route::Forbidden},
        {"/warm", false, Route::Forbidden},
        {"/warmup.css", false, Route::Forbidden},
        {"/subs", false, Route::Forbidden},
        {"/subs/" + t.substr(1), false, Route::Forbidden},
        {"/war", false, Route::Asset},
        {"/sub", false, Route::Asset},
        {"/demo", false, Route::Asset},
        {"/demo/", false, Route::Demo},
        {"/demo/src/main.tsx", false, Route::Demo},
        {"/", false, Route::Asset},
        {"/movies/123", false, Route::Asset},
        {"/PROXY/" + t, false, Route::Asset},
        {"", false, Route::Asset},
    };
    for (const auto& c : cases) EXPECT_EQ(server::route_for(c.path, p, c.convert_env), c.want) << c.path;
}

TEST(HelperCore, GuardAndRoutesOverLoopback) {
    Helper h;
    ASSERT_NE(h.port, 0);
    ASSERT_EQ(h.prefix.size(), 7u + 32u);
    EXPECT_TRUE(std::regex_match(h.token(), std::regex("[0-9a-f]{32}")));
    const std::string other_port = "127.0.0.1:" + std::to_string(h.port == 1 ? 2 : h.port - 1);
    struct Case {
        std::string request;  // the head up to the blank line, without "Connection: close"
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: " + h.host, 200},
        {"GET / HTTP/1.1\r\nhost: " + h.host, 200},
        {"GET / HTTP/1.1\r\nHOST:   " + h.host + "  ", 200},
        {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(h.port), 403},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1", 403},
        {"GET / HTTP/1.1\r\nHost: " + other_port, 403},
        {"GET / HTTP/1.1\r\nHost: " + h.host + "\r\nHost: evil", 200},
        {"GET / HTTP/1.1\r\nHost: evil\r\nHost: " + h.host, 403},
        {"GET / HTTP/1.0", 403},
        {"DELETE /movies/123 HTTP/1.1\r\nHost: " + h.host, 200},
        {"BREW /war HTTP/1.1\r\nHost: " + h.host, 200},
        {"GET /demo HTTP/1.1\r\nHost: " + h.host, 200},
        {"GET " + h.prefix + "?url=http%3A%2F%2F127.0.0.1%3A1%2F HTTP/1.1\r\nHost: " + h.host, 502},
        {"POST /__log/" + h.token() + " HTTP/1.1\r\nHost: " + h.host + "\r\nContent-Length: 0", 204},
        {"GET /warm/" + h.token() + " HTTP/1.1\r\nHost: " + h.host, 400},
        {"GET /subs/" + h.token() + "?id=1 HTTP/1.1\r\nHost: " + h.host, 400},
        // Nothing listens on the development port while these tests run.
        {"GET /demo/x HTTP/1.1\r\nHost: " + h.host, 502},
        {"GET " + h.prefix + "/ HTTP/1.1\r\nHost: " + h.host, 403},
        {"GET /proxyfoo HTTP/1.1\r\nHost: " + h.host, 403},
        {"GET /warmup HTTP/1.1\r\nHost: " + h.host, 403},
        {"PUT /proxy/" + std::string(32, '0') + " HTTP/1.1\r\nHost: " + h.host, 403},
    };
    for (const auto& c : cases) {
        auto r = testutil::raw_exchange(h.port, c.request + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.request;
        if (r.status == 403) {
            EXPECT_EQ(r.body, "Forbidden");
            EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=UTF-8");
        }
        if (r.status == 200) {
            EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html");
            EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache");
            EXPECT_NE(r.body.find("</html>"), std::string::npos);
        }
    }
}

TEST(HelperCore, ConvertVariableIsLookedUpPerRequest) {
    Helper h;
    // An AVI film: the built-in converter refuses it at once by its name;
    // FFmpeg would try (and fail on the closed port).
    const std::string target = "/remux/" + h.token() + "?url=http%3A%2F%2F127.0.0.1%3A1%2Ffilm.avi";
    ::setenv("BRELLOWIND_CONVERT", "", 1);
    auto with = testutil::http_get(h.port, target, h.host);
    ::unsetenv("BRELLOWIND_CONVERT");
    auto without = testutil::http_get(h.port, target, h.host);
    EXPECT_EQ(with.status, 415);
    EXPECT_EQ(with.body, "This video can't be converted on this device.");
    EXPECT_NE(without.status, 403);
    EXPECT_NE(without.body, with.body);
}

TEST(HelperCore, ListensAgainOnTheSamePortAfterAFailedReceive) {
    Helper h;
    ASSERT_EQ(testutil::http_get(h.port, "/", h.host).status, 200);
    server::resume_check();  // the helper answers: nothing happens
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.log().find("listening again"), std::string::npos);
    {
        // A probe that finds no answer unblocks the running listener.
        SilentListener silent;
        server::alive_probe(server::running_helper_server(), silent.port);
    }
    ASSERT_TRUE(testutil::eventually([&] { return h.log().find("helper: stopped listening; listening again") != std::string::npos; }));
    ASSERT_TRUE(testutil::eventually([&] { return testutil::http_get(h.port, "/", h.host).status == 200; }));
    auto again = server::running_helper_server();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port(), h.port);
    // The token routes keep their token across the re-listen.
    EXPECT_EQ(testutil::http_get(h.port, h.prefix, h.host).status, 400);
}

TEST(AliveProbe, UnblocksTheListenerWhenNoAnswerComes) {
    Helper h;
    SilentListener silent;
    auto bound = platform::http::Server::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    std::shared_ptr<platform::http::Server> srv(std::move(bound).value());
    std::atomic<int> result{0};  // 0 pending, 1 failed, 2 got a request
    std::thread receiver([&] { result = srv->recv().ok() ? 2 : 1; });
    auto start = std::chrono::steady_clock::now();
    server::alive_probe(srv, silent.port);
    receiver.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(h.log().find("helper: no answer after the app came back; listening again"), std::string::npos);
}

TEST(AliveProbe, DoesNothingWhileTheHelperAnswers) {
    Helper h;
    auto bound = platform::http::Server::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    std::shared_ptr<platform::http::Server> srv(std::move(bound).value());
    server::alive_probe(srv, h.port);  // the real helper answers 403 to the probe
    EXPECT_EQ(h.log().find("no answer"), std::string::npos);
    // The probed server was not unblocked: a request still arrives.
    std::thread client([&] { testutil::http_get(srv->port(), "/", "x"); });
    auto got = srv->recv();
    EXPECT_TRUE(got.ok());
    if (got.ok()) (*got)->respond(204, {}, "");
    client.join();
}

TEST(HelperCore, BadClientsDoNotDisturbOthersAndLeaveNothingBehind) {
    Helper h;
    ASSERT_EQ(testutil::http_get(h.port, "/", h.host).status, 200);
    std::this_thread::sleep_for(200ms);
    const int threads = testutil::thread_count();
    const int fds = testutil::open_fd_count();

    // Opened before the others and kept silent until the end.
    int idle = testutil::connect_loopback(h.port);
    ASSERT_GE(idle, 0);

    struct Case {
        std::string name;
        std::string request;
        std::vector<int> allowed;  // 0: dropped without an answer
    } cases[] = {
        {"no host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {403}},
        {"malformed request line", "GARBAGE\r\n\r\n", {400, 0}},
        {"header block of 1 MB", "GET / HTTP/1.1\r\nHost: " + h.host + "\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", {400, 431, 0}},
        {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", {400, 0}},
        {"bad chunk size", "POST /x HTTP/1.1\r\nHost: " + h.host + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {200, 400, 0}},
    };
    for (const auto& c : cases) {
        auto r = testutil::raw_exchange(h.port, c.request, 5s);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), r.status), c.allowed.end()) << c.name << ": " << r.status;
        EXPECT_EQ(testutil::http_get(h.port, "/", h.host).status, 200) << "after " << c.name;
    }

    // 500 connections at once, every one answered.
    std::vector<int> socks;
    for (int i = 0; i < 500; ++i) {
        int fd = testutil::connect_loopback(h.port);
        ASSERT_GE(fd, 0) << i;
        socks.push_back(fd);
    }
    const std::string req = "GET /movies/1 HTTP/1.1\r\nHost: " + h.host + "\r\nConnection: close\r\n\r\n";
    for (int fd : socks) ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    int answered = 0;
    for (int fd : socks) {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        if (got.rfind("HTTP/1.1 200", 0) == 0) ++answered;
        ::close(fd);
    }
    EXPECT_EQ(answered, 500);

    ::close(idle);
    EXPECT_TRUE(testutil::eventually([&] { return testutil::thread_count() <= threads; }, 10s))
        << testutil::thread_count() << " threads, baseline " << threads;
    EXPECT_TRUE(testutil::eventually([&] { return testutil::open_fd_count() <= fds; }, 10s))
        << testutil::open_fd_count() << " fds, baseline " << fds;
}

// Descriptors running out while the listener binds its port again: the
// process goes on, retries, and serves again once descriptors are free. Run
// in a child process, since it uses up the process's descriptors.
TEST(HelperCore, ListensAgainAfterDescriptorsRanOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Helper h;
            if (h.port == 0) std::_Exit(2);
            rlimit lim{};
            ::getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 512);
            ::setrlimit(RLIMIT_NOFILE, &lim);
            std::vector<int> fillers;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
            // Binding now fails with an error; it must not throw.
            if (platform::http::Server::bind("127.0.0.1", 0).ok()) std::_Exit(3);
            server::running_helper_server()->unblock();
            std::this_thread::sleep_for(1s);  // a few failed binds
            for (int fd : fillers) ::close(fd);
            bool back = testutil::eventually([&] { return testutil::http_get(h.port, "/", h.host).status == 200; }, 20s);
            std::_Exit(back ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// The real helper program in a process of its own, started with the given
// descriptor limits.
struct LimitedHelper {
    testutil::TempDir dir;
    pid_t pid = -1;
    std::uint16_t port = 0;

    LimitedHelper(rlim_t soft, rlim_t hard) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env = {"LOCALAPPDATA=" + dir.path.string()};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("LOCALAPPDATA=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {BRELLOWIND_HELPER_EXE, "--port", "0", nullptr};
        const rlimit lim{soft, hard};
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::setrlimit(RLIMIT_NOFILE, &lim);
            ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        auto end = std::chrono::steady_clock::now() + 20s;
        while (pid > 0 && text.find("prefix ") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        std::smatch m;
        if (std::regex_search(text, m, std::regex(R"(port (\d+))"))) port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    ~LimitedHelper() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The "Max open files" line of the process's limits.
    std::string open_files_limit() const {
        auto limits = testutil::read_file("/proc/" + std::to_string(pid) + "/limits");
        auto at = limits.find("Max open files");
        return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
    }
};

}  // namespace

// Idle connections by the hundred must not use up the helper's descriptors:
// its soft limit is raised to the hard one, the connections it serves at once
// stay below it, and the oldest idle ones make room for new requests.
TEST(HelperCore, IdleConnectionsCannotStopTheService) {
    constexpr int kIdle = 150;
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 2 * kIdle) GTEST_SKIP() << "this test needs " << 2 * kIdle << " descriptors";
    if (own.rlim_cur < 2 * kIdle) {
        own.rlim_cur = 2 * kIdle;
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    LimitedHelper helper(64, 128);
    ASSERT_NE(helper.port, 0) << "the helper did not start";
    EXPECT_TRUE(std::regex_search(helper.open_files_limit(), std::regex(R"(^Max open files +128 +128 )")))
        << helper.open_files_limit();

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = testutil::connect_loopback(helper.port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const std::string host = "127.0.0.1:" + std::to_string(helper.port);
    auto start = std::chrono::steady_clock::now();
    auto r = testutil::http_get(helper.port, "/", host);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The first idle connection was closed to make room.
    pollfd p{idle.front(), POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&p, 1, 10'000) == 1 && ::recv(idle.front(), &byte, 1, 0) == 0);
    for (int fd : idle) ::close(fd);
}

// Request heads that never finish hold places as surely as idle connections:
// clients that send a head a byte at a time fill every place the helper has
// (32 under 128 descriptors), and a new request is still answered at once,
// the oldest unfinished heads closed to make room. Before, it waited for the
// heads' 30 s time limit.
TEST(HelperCore, SlowRequestHeadsCannotStopTheService) {
    constexpr int kSlow = 48;
    LimitedHelper helper(128, 128);
    ASSERT_NE(helper.port, 0) << "the helper did not start";
    const std::string host = "127.0.0.1:" + std::to_string(helper.port);

    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        int fd = testutil::connect_loopback(helper.port);
        ASSERT_GE(fd, 0) << i;
        const std::string start = "GET /slow-" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
        ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
        slow.push_back(fd);
        // Begun in order, so each head has been coming in longer than the next.
        std::this_thread::sleep_for(20ms);
    }
    // Each keeps its head coming, one byte every 200 ms, and never ends it.
    std::atomic<bool> done{false};
    std::thread drip([&] {
        const auto end = std::chrono::steady_clock::now() + 25s;
        while (!done && std::chrono::steady_clock::now() < end) {
            for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });

    const auto start = std::chrono::steady_clock::now();
    auto r = testutil::http_get(helper.port, "/", host);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    drip.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(took, 10s) << "the heads' time limit is 30 s";

    // The oldest heads were closed; the newest is still being read.
    auto closed = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 5'000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    };
    EXPECT_TRUE(closed(slow.front()));
    pollfd newest{slow.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&newest, 1, 0), 0) << "the newest head was closed";
    for (int fd : slow) ::close(fd);
}
