/*
 * Implements the shared test helpers: a small HTTP/1.1 client over loopback TCP, a parser for one
 * answer at the front of a buffer, an app handle built from the generated context, scoped
 * temporary folders and environment variables, and counts taken from /proc/self. raw_exchange
 * sends the request and then alternates poll and recv, re-running parse_response on the whole
 * buffer until one complete answer past any 100 answers is there. Socket failures give status 0 or
 * an empty string.
 */
#include "testutil.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace testutil {

namespace {
// Bytes go through unsigned char because passing a negative char to std::tolower is undefined.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// Linear scan: with duplicate names, the first value wins.
std::optional<std::string> RawResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

// Each call builds its own context and state, so two apps share nothing. The given assets replace
// the generated ones only when present.
platform::shell::AppHandle test_app(std::optional<UiAssets> assets) {
    auto ctx = std::make_shared<AppContext>(generated_context());
    if (assets) ctx->assets = *assets;
    auto state = std::make_shared<platform::shell::AppState>();
    state->context = ctx;
    return platform::shell::AppHandle(state);
}

// Binding to port 0 (the zeroed sockaddr) lets the system choose a free port, which getsockname
// reads back. The port is free once the socket closes, but nothing holds it afterwards.
std::uint16_t unused_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The caller owns the returned descriptor and must close it.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// After the answer's head has arrived, the write side is shut once. A failed shutdown leaves
// `closed` false, so the next read tries again. Reading ends only when the peer closes or read
// fails; there is no timeout.
std::string half_closed_exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    (void)::write(fd, request.data(), request.size());
    std::string data;
    char buf[65536];
    bool closed = false;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        data.append(buf, static_cast<std::size_t>(n));
        if (!closed && data.find("\r\n\r\n") != std::string::npos) closed = ::shutdown(fd, SHUT_WR) == 0;
    }
    ::close(fd);
    return data;
}

// Returns none while `data` is still incomplete, so callers can append more and retry. `used` gets
// the offset just past this answer.
std::optional<RawResponse> parse_response(const std::string& data, std::size_t* used) {
    auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    RawResponse r;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 200" is the shortest accepted line at 12 characters; the status is the three
    // characters starting at offset 9.
    if (line.rfind("HTTP/", 0) != 0 || line.size() < 12) return std::nullopt;
    r.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(head, line)) {
        // getline splits on "\n" only, so the "\r" is trimmed here. Only leading spaces are
        // stripped from values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, c), v);
    }
    std::size_t pos = head_end + 4;
    // A 100 answer ends at its head, which lets raw_exchange drop it and parse what follows.
    if (r.status == 100) {
        if (used) *used = pos;
        return r;
    }
    auto te = r.header("Transfer-Encoding");
    auto cl = r.header("Content-Length");
    // Chunked wins over Content-Length. Example: for "3\r\nabc\r\n0\r\n\r\n", size 3 is read,
    // "abc" is appended and pos skips 3+2. Then size 0 ends the body through the following CRLF.
    if (te && lower(*te).find("chunked") != std::string::npos) {
        for (;;) {
            auto le = data.find("\r\n", pos);
            if (le == std::string::npos) return std::nullopt;
            std::size_t n = std::stoul(data.substr(pos, le - pos), nullptr, 16);
            pos = le + 2;
            if (n == 0) {
                auto end = data.find("\r\n", pos);
                if (end == std::string::npos) return std::nullopt;
                pos = end + 2;
                break;
            }
            if (data.size() < pos + n + 2) return std::nullopt;
            r.body += data.substr(pos, n);
            pos += n + 2;
        }
    } else if (cl) {
        std::size_t n = std::stoul(*cl);
        if (data.size() < pos + n) return std::nullopt;
        r.body = data.substr(pos, n);
        pos += n;
    } else if (r.status == 204 || r.status == 304) {
        // no body
    } else {
        return std::nullopt;  // body runs to the close
    }
    if (used) *used = pos;
    return r;
}

RawResponse raw_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
    RawResponse out;
    int fd = connect_loopback(port);
    if (fd < 0) return out;
    std::size_t sent = 0;
    // Partial sends are retried. MSG_NOSIGNAL turns a write to a closed peer into an error instead
    // of SIGPIPE ending the test process.
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string data;
    // The deadline is fixed once, and each poll waits only for the time left.
    auto end = std::chrono::steady_clock::now() + timeout;
    bool closed = false;
    for (;;) {
        std::size_t used = 0;
        auto parsed = parse_response(data, &used);
        // Skip interim answers.
        while (parsed && parsed->status == 100) {
            data.erase(0, used);
            parsed = parse_response(data, &used);
        }
        if (parsed) {
            // `raw` holds the data after any 100 answers were erased, so interim answers are not
            // in it.
            parsed->raw = data;
            ::close(fd);
            return *parsed;
        }
        if (closed) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A close or error does not stop at once: the loop parses the buffer one more time first.
        if (n <= 0) {
            closed = true;
            continue;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Answer whose body runs to the close.
    auto head_end = data.find("\r\n\r\n");
    // A body with no length is rejected by the parser, so a Content-Length equal to the bytes
    // after the head is added. With 15 such bytes, "Content-Length: 15" makes the rest the body.
    // When nothing parses, status stays 0 but `raw` is still filled.
    if (head_end != std::string::npos && data.rfind("HTTP/", 0) == 0) {
        auto r = parse_response(data.substr(0, head_end) + "\r\nContent-Length: " +
                                std::to_string(data.size() - head_end - 4) + "\r\n\r\n" + data.substr(head_end + 4));
        if (r) out = *r;
    }
    out.raw = data;
    return out;
}

RawResponse http_get(std::uint16_t port, const std::string& target, const std::string& host, const std::string& method) {
    // "Connection: close" asks the server to close after answering, which ends bodies that have no
    // length.
    return raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

TempDir::TempDir() {
    std::random_device rd;
    // The name joins a random number and the process id.
    path = std::filesystem::temp_directory_path() / ("brellowind-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    // The error_code form keeps the destructor from throwing.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    // Restores the earlier value, or removes the variable when it had none.
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

int thread_count() {
    int n = 0;
    std::error_code ec;
    // Each entry of /proc/self/task is one thread; an unreadable directory gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

int open_fd_count() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

// Binary mode keeps the bytes unchanged; a file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testutil
