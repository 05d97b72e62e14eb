#include "server/helper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "platform/port_holder.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/thread.hpp"
#include "server/handlers.hpp"
#include "server/log.hpp"
#include "server/ui.hpp"
#include "util/guarded.hpp"

namespace server {

namespace http = platform::http;

namespace {

// The port is kept beside the server so that the resume probe knows where to connect without
// asking the server.
struct SlotEntry {
    std::shared_ptr<http::Server> server;
    std::uint16_t port = 0;
};

// The running server, shared by the listener and the resume probe.
util::Guarded<std::optional<SlotEntry>>& helper_slot() {
    // A function-local static, built on first use and shared by every thread that calls
    // helper_slot.
    static util::Guarded<std::optional<SlotEntry>> slot;
    return slot;
}

// A copy of the current proxy prefix for current_proxy_prefix; it is an empty string until
// start_helper writes it.
util::Guarded<std::string>& prefix_holder() {
    static util::Guarded<std::string> prefix;
    return prefix;
}

// Replaces the slot's pair; the replaced server is released after unlocking,
// since releasing it closes its socket.
void store_in_slot(std::shared_ptr<http::Server> server, std::uint16_t port) {
    // Declared outside the locked block so that the replaced entry is destroyed only after the
    // lock is released.
    std::optional<SlotEntry> old;
    {
        auto lock = helper_slot().lock();
        old = std::exchange(*lock, SlotEntry{std::move(server), port});
    }
}

// Empties the slot when it still holds `server`, so that the listener's
// release really closes the old listening socket before the re-bind.
void release_from_slot(const std::shared_ptr<http::Server>& server) {
    std::optional<SlotEntry> old;
    {
        auto lock = helper_slot().lock();
        // Compared by pointer: if the slot already holds another server, it is left as it is.
        if (lock->has_value() && (*lock)->server == server) old = std::exchange(*lock, std::nullopt);
    }
}

constexpr std::string_view kPlainText = "text/plain; charset=UTF-8";

// Only spaces and tabs are stripped, the optional whitespace allowed around a header value.
std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// ASCII-only case folding: only A–Z are lowered, and every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// path == segment + token, where token is the proxy prefix after "/proxy/".
bool is_token_route(std::string_view path, std::string_view proxy_prefix, std::string_view segment) {
    constexpr std::string_view proxy = "/proxy/";
    // The token is the prefix minus its first seven characters. For example, prefix "/proxy/ab12"
    // gives token "ab12", so "/subs/ab12" matches but "/subs/ab12x" and "/subs/" do not. If the
    // prefix is shorter than seven characters, std::min keeps substr in range.
    std::string_view token = proxy_prefix.substr(std::min(proxy.size(), proxy_prefix.size()));
    return path.size() == segment.size() + token.size() && path.starts_with(segment) &&
           path.substr(segment.size()) == token;
}

// Used to refuse every other path under the guarded names, such as "/remux/wrong" or "/remuxes",
// so that they never fall through to the asset handler.
bool begins(std::string_view path, std::size_t min_len, std::initializer_list<std::string_view> prefixes) {
    if (path.size() < min_len) return false;
    for (auto p : prefixes)
        if (path.starts_with(p)) return true;
    return false;
}

}  // namespace

// Appends two lowercase digits per byte, high nibble first. For example, byte 0xA5 appends "a5",
// and the 16 random bytes of start_helper give 32 characters.
void append_hex(std::string_view bytes, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
}

void answer_text(http::Request& req, int status, std::string_view text) {
    req.respond(status, {{"Content-Type", std::string(kPlainText)}}, text);
}

// Swaps the first "/proxy/" for the segment. For example, "/proxy/ab12" with "/warm/" gives
// "/warm/ab12". Without "/proxy/", the prefix comes back unchanged.
std::string token_route(std::string_view proxy_prefix, std::string_view segment) {
    std::string out(proxy_prefix);
    constexpr std::string_view proxy = "/proxy/";
    if (auto at = out.find(proxy); at != std::string::npos) out.replace(at, proxy.size(), segment);
    return out;
}

// The order matters. The exact token routes are tested first, then the bare names are forbidden,
// and only what is left reaches Demo or Asset. convert_env only decides between the two handlers
// of the remux route.
Route route_for(std::string_view path, std::string_view proxy_prefix, bool convert_env) {
    if (path == proxy_prefix) return Route::Proxy;
    if (is_token_route(path, proxy_prefix, "/subs/")) return Route::Subs;
    if (is_token_route(path, proxy_prefix, "/warm/")) return Route::Warm;
    if (is_token_route(path, proxy_prefix, "/remux/")) return convert_env ? Route::Convert : Route::Remux;
    if (is_token_route(path, proxy_prefix, "/__log/")) return Route::PageLog;
    if (begins(path, 6, {"/proxy", "/__log", "/remux"})) return Route::Forbidden;
    if (begins(path, 5, {"/warm", "/subs"})) return Route::Forbidden;
    if (begins(path, 6, {"/demo/"})) return Route::Demo;
    return Route::Asset;
}

void handle_request(const RequestContext& ctx, std::unique_ptr<http::Request> req) {
    // Only the first Host header counts. The view points into req's headers, so it is used only
    // before req is moved to a handler.
    std::optional<std::string_view> host;
    for (const auto& [name, value] : req->headers()) {
        if (iequals(name, "Host")) {
            host = trim_ows(value);
            break;
        }
    }
    if (!host || *host != *ctx.host) {
        answer_text(*req, 403, "Forbidden");
        return;
    }
    const std::string target = req->target();
    std::string_view path = target;
    // The query is cut off for routing only; handlers still receive the full target.
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);

    const std::string& prefix = *ctx.proxy_prefix;
    bool convert_env = is_token_route(path, prefix, "/remux/") && std::getenv("BRELLOWIND_CONVERT") != nullptr;
    switch (route_for(path, prefix, convert_env)) {
        case Route::Proxy: handle_proxy(prefix, std::move(req), target); return;
        case Route::Subs: handle_subs(std::move(req), target); return;
        case Route::Warm: handle_warm(std::move(req), target); return;
        case Route::Remux: handle_remux(std::move(req), target, *ctx.host, prefix); return;
        case Route::Convert: handle_convert(std::move(req), target); return;
        case Route::PageLog: handle_page_log(std::move(req)); return;
        case Route::Forbidden: answer_text(*req, 403, "Forbidden"); return;
        case Route::Demo: demo_proxy(std::move(req), target); return;
        case Route::Asset: serve_asset(ctx, std::move(req), std::string(path)); return;
    }
}

// The context is taken by value, so each worker thread holds its own shared_ptr references to host
// and prefix.
void request_worker(std::unique_ptr<http::Request> req, RequestContext ctx) {
    // One failing request must never end the process.
    try {
        handle_request(ctx, std::move(req));
    } catch (const std::exception& e) {
        log_line(std::string("helper: request failed: ") + e.what());
    } catch (...) {
        log_line("helper: request failed");
    }
}

namespace {

http::ServerOptions server_options() {
    http::ServerOptions options;
    options.report = [](const std::string& what) { log_line("helper: " + what); };
    return options;
}

// Binds the same port again, every 300 ms until it works.
void listen_again(HelperContext& ctx) {
    for (;;) {
        // This rebinds ctx.port, the port actually in use, not the preferred one. On success, the
        // new server goes into both ctx and the slot.
        auto bound = http::Server::bind("127.0.0.1", ctx.port, server_options());
        if (bound.ok()) {
            ctx.server = std::shared_ptr<http::Server>(std::move(bound).value());
            store_in_slot(ctx.server, ctx.port);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Receives and hands over requests until the server stops delivering.
void take_requests(HelperContext& ctx) {
    for (;;) {
        auto got = ctx.server->recv();
        if (!got.ok()) return;
        // The request is wrapped in a shared pointer so that the lambda can capture it by copy. If
        // the thread never ran, *holder is still non-null and the request is answered here.
        auto holder = std::make_shared<std::unique_ptr<http::Request>>(std::move(got).value());
        RequestContext rc{ctx.app, ctx.host, ctx.proxy_prefix};
        bool started = platform::spawn_detached([holder, rc]() mutable { request_worker(std::move(*holder), std::move(rc)); });
        // No thread for it: refuse this one request and go on.
        if (!started && *holder) answer_text(**holder, 503, "Service unavailable");
    }
}

}  // namespace

// Each pass takes requests while a server exists, then releases it and rebinds. If the rebind
// throws, ctx.server may be empty, so the next pass goes straight to listen_again after the 300 ms
// pause.
void helper_listener(HelperContext ctx) {
    for (;;) {
        // Nothing may end this thread: a failure (descriptors or memory
        // running out) is logged and the listener listens again.
        try {
            if (ctx.server) {
                take_requests(ctx);
                log_line("helper: stopped listening; listening again");
            }
        } catch (const std::exception& e) {
            log_line(std::string("helper: the listener failed: ") + e.what() + "; listening again");
        } catch (...) {
            log_line("helper: the listener failed; listening again");
        }
        try {
            // Give the port up before binding it again.
            if (ctx.server) {
                release_from_slot(ctx.server);
                ctx.server.reset();
            }
            listen_again(ctx);
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
}

namespace {

util::Result<std::uint16_t> start_helper(platform::shell::AppHandle app, std::uint16_t preferred) {
    // Idle connections must not be able to use up the descriptors.
    http::raise_descriptor_limit();
    auto bound = http::Server::bind("127.0.0.1", preferred, server_options());
    // Port 0 asks the system for any free port. If the preferred port is already 0, only one
    // attempt is made.
    if (!bound.ok() && preferred != 0) bound = http::Server::bind("127.0.0.1", 0, server_options());
    if (!bound.ok()) return bound.error();
    std::unique_ptr<http::Server> server = std::move(bound).value();

    const std::uint16_t port = server->port();
    // A port other than the preferred one only comes from the fallback bind.
    if (preferred != 0 && port != preferred) {
        // Named to the user, so that they know what to close.
        std::string holder = platform::port_holder_name(preferred).value_or("");
        log_line("port " + std::to_string(preferred) + " was taken; using " + std::to_string(port) +
                 ", so saved sign-in and playlists are not available this time");
        if (!holder.empty()) log_line("port " + std::to_string(preferred) + " is held by " + holder);
        set_usual_port_taken(preferred, std::move(holder));
    } else {
        set_usual_port_taken(0);
    }

    std::array<unsigned char, 16> raw{};
    // If random bytes cannot be had, the start fails and the bound server is dropped on return.
    if (auto r = platform::os_random(raw); !r.ok()) return r.error();
    std::string token;
    append_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), token);

    auto host = std::make_shared<const std::string>("127.0.0.1:" + std::to_string(port));
    auto prefix = std::make_shared<const std::string>("/proxy/" + token);
    std::shared_ptr<http::Server> shared(std::move(server));
    store_in_slot(shared, port);
    {
        auto lock = prefix_holder().lock();
        *lock = *prefix;
    }

    HelperContext hc{std::move(app), host, prefix, shared, port};
    // Without a listener thread the bound port would never answer, so the process ends with status
    // 101.
    if (!platform::spawn_detached([hc]() mutable { helper_listener(std::move(hc)); })) {
        std::fputs("Quorvellan: could not start the helper's listener thread\n", stderr);
        platform::end_process(101);
    }
    return port;
}

}  // namespace

util::Result<std::uint16_t> start_helper_server_on(platform::shell::AppHandle app, std::uint16_t preferred) {
    // A failure while starting is reported to the caller, which says the
    // program could not start; it must not end the process on its own.
    try {
        return start_helper(std::move(app), preferred);
    } catch (const std::exception& e) {
        return util::Error(std::string("the helper could not start: ") + e.what());
    } catch (...) {
        return util::Error("the helper could not start");
    }
}

util::Result<std::uint16_t> start_helper_server(platform::shell::AppHandle app) {
    return start_helper_server_on(std::move(app), kHelperPort);
}

std::string current_proxy_prefix() {
    auto lock = prefix_holder().lock();
    // This returns a copy, so callers keep no lock.
    return *lock;
}

std::shared_ptr<http::Server> running_helper_server() {
    auto lock = helper_slot().lock();
    // Null whenever the slot is empty, for example between release_from_slot and the rebind.
    return lock->has_value() ? (*lock)->server : nullptr;
}

void resume_check() {
    SlotEntry entry;
    {
        auto lock = helper_slot().lock();
        if (lock.marked() || !lock->has_value()) return;
        // The entry is copied under the lock so that the probe runs without holding it.
        entry = **lock;
    }
    // Without a thread the check is skipped; the next resume tries again.
    platform::spawn_detached([entry]() { alive_probe(entry.server, entry.port); });
}

namespace {

// Connects to 127.0.0.1:port within `limit`; -1 on failure.
int connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
    // The socket is non-blocking so that the connect can be bounded by poll.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        // An in-progress connect is finished when the socket becomes writable; SO_ERROR then tells
        // whether it succeeded.
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool probe_answers(std::uint16_t port) {
    using namespace std::chrono;
    int fd = connect_within(port, milliseconds(500));
    if (fd < 0) return false;
    static constexpr std::string_view kProbe = "GET /__alive HTTP/1.0\r\nHost: check\r\n\r\n";
    bool ok = true;
    std::size_t sent = 0;
    // One 800 ms deadline covers the whole send, however many partial sends it takes.
    const auto send_end = steady_clock::now() + milliseconds(800);
    while (ok && sent < kProbe.size()) {
        ssize_t n = ::send(fd, kProbe.data() + sent, kProbe.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = duration_cast<milliseconds>(send_end - steady_clock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            ok = left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
        }
    }
    std::size_t got = 0;
    char buf[4];
    while (ok && got < sizeof buf) {
        pollfd p{fd, POLLIN, 0};
        // The read limit applies to each wait for data.
        if (::poll(&p, 1, 800) != 1) {
            ok = false;
            break;
        }
        ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        else ok = false;
    }
    ::close(fd);
    // End of stream (recv returning 0) before four bytes arrive counts as no answer.
    return ok && got == sizeof buf;
}

}  // namespace

// This runs on a detached thread, so every exception is caught and logged here.
void alive_probe(std::shared_ptr<http::Server> server, std::uint16_t port) {
    try {
        if (probe_answers(port)) return;
        log_line("helper: no answer after the app came back; listening again");
        if (server) server->unblock();
    } catch (...) {
        log_line("helper: the resume probe failed");
    }
}

}  // namespace server
