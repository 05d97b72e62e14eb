/*
 * Starts the Node test provider script as a child process, learns its port (and, when asked, its
 * second port) from the lines it prints on stdout, and stops it again on destruction. The
 * constructor sends node's stdin to /dev/null and its stdout into a pipe that is read only until
 * the port line arrives, while stderr stays the test's own. The request-log methods fetch the
 * provider's JSON log over HTTP from that port and turn each entry into a ProviderRequest, so they
 * only work once the constructor has set a port.
 */
#include "provider.hpp"

#include "platform/url.hpp"
#include "testutil.hpp"

#include <boost/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace testutil {

// Calls media_byte on each absolute offset from start to start + len - 1; a len of 0 gives an
// empty string.
std::string media_bytes(std::uint64_t start, std::size_t len) {
    std::string out(len, '\0');
    for (std::size_t i = 0; i < len; ++i) out[i] = media_byte(start + i);
    return out;
}

TestProvider::TestProvider(bool second_port, std::vector<std::string> extra_args) {
    int fds[2];
    // O_CLOEXEC on both ends keeps node from inheriting them; node gets the write end only as fd 1
    // through the dup2 below, since dup2 clears the flag on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // BRELLOWIND_REPO_DIR has to be defined when this is compiled, or this line does not build.
    std::string script = std::string(BRELLOWIND_REPO_DIR) + "/testkit/provider/server.js";
    std::vector<std::string> args{"node", script, "--port", "0"};
    if (second_port) {
        args.push_back("--second-port");
        args.push_back("0");
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // argv points into the strings in args, so args must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks node up on PATH and returns an error number rather than setting errno,
    // hence strerror(rc) below.
    int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's copy of the write end is already closed, so a node that exits makes the read
    // below return 0 instead of blocking.
    if (rc != 0) {
        ::close(fds[0]);
        error_ = std::string("could not start node: ") + std::strerror(rc);
        return;
    }
    // pid_ is set once the spawn works, even if the port never comes, so the destructor still
    // stops the process.
    pid_ = pid;

    // Lines "second-port M" (when asked) and then "port N".
    std::string out;
    // One 15-second budget covers all the reads: each poll waits only for what is left, and a
    // timed-out or interrupted poll loops back to the deadline check.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (port_ == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            error_ = "the provider did not print its port";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        // On EOF, out holds only the unfinished last line, because complete lines are erased as
        // they are parsed.
        if (n <= 0) {
            error_ = "the provider ended before printing its port: " + out;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // Splits off each complete line and keeps a partial one for the next read; the loop stops
        // once port_ is set, so a second-port line arriving in a later read would be missed.
        while ((nl = out.find('\n')) != std::string::npos) {
            std::string line = out.substr(0, nl);
            out.erase(0, nl + 1);
            if (line.rfind("second-port ", 0) == 0) second_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(12)));
            else if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        }
    }
    ::close(fds[0]);
}

// Sends SIGTERM, checks every 5 ms for up to 5 s whether the provider has exited, then sends
// SIGKILL and waits without limit.
TestProvider::~TestProvider() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string TestProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string TestProvider::url(std::string_view path) const { return base_url() + std::string(path); }
std::string TestProvider::second_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(second_port_) + std::string(path);
}

// A status other than 200, bad JSON or a top level that is not an array all give an empty list.
// Missing fields become "" or nullopt, numbers accept int64, uint64 or double and are 0 otherwise,
// and done keeps its default unless it is a bool.
std::vector<ProviderRequest> TestProvider::fetch_log(const std::string& query) const {
    std::vector<ProviderRequest> out;
    auto r = http_get(port_, "/__requests" + query, "127.0.0.1:" + std::to_string(port_));
    if (r.status != 200) return out;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_array()) return out;
    auto text = [](const boost::json::object& o, const char* k) -> std::optional<std::string> {
        auto* p = o.if_contains(k);
        if (!p || !p->is_string()) return std::nullopt;
        return std::string(p->as_string());
    };
    auto number = [](const boost::json::object& o, const char* k) -> double {
        auto* p = o.if_contains(k);
        if (!p) return 0;
        if (p->is_int64()) return static_cast<double>(p->as_int64());
        if (p->is_uint64()) return static_cast<double>(p->as_uint64());
        if (p->is_double()) return p->as_double();
        return 0;
    };
    for (const auto& item : v.as_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.as_object();
        ProviderRequest q;
        q.path = text(o, "path").value_or("");
        q.target = text(o, "target").value_or("");
        q.range = text(o, "range");
        if (auto* h = o.if_contains("headers"); h && h->is_object()) {
            q.user_agent = text(h->as_object(), "user-agent");
            q.accept_encoding = text(h->as_object(), "accept-encoding");
        }
        q.remote_port = static_cast<int>(number(o, "remotePort"));
        q.local_port = static_cast<int>(number(o, "localPort"));
        q.time_ms = number(o, "time");
        q.status = static_cast<int>(number(o, "status"));
        q.bytes_sent = static_cast<std::uint64_t>(number(o, "bytesSent"));
        if (auto* d = o.if_contains("done"); d && d->is_bool()) q.done = d->as_bool();
        out.push_back(std::move(q));
    }
    return out;
}

// The path is form-encoded into ?path= so that the provider does the filtering.
std::vector<ProviderRequest> TestProvider::requests(const std::string& path) const {
    std::string q = "?path=";
    platform::url::form_encode_append(q, path);
    return fetch_log(q);
}

std::vector<ProviderRequest> TestProvider::all_requests() const { return fetch_log(""); }

// The reply is ignored, so a clear that fails goes unnoticed.
void TestProvider::clear_requests() const {
    (void)http_get(port_, "/__requests/clear", "127.0.0.1:" + std::to_string(port_));
}

}  // namespace testutil
