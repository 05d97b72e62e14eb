#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform::instance {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxRequest = 512;
constexpr std::string_view kRaise = "raise ";
constexpr std::string_view kAnswer = "ok\n";

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// A startup notification id as it may travel: printable ASCII, bounded.
std::string clean_id(std::string_view id) {
    std::string out;
    for (char c : id.substr(0, 256))
        if (c > 0x20 && c < 0x7f) out += c;
    return out;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Asks the holder of the lock to raise its window; true once it answered.
bool ask_to_raise(const std::filesystem::path& path, const std::string& startup_id, Clock::time_point deadline) {
    auto addr = socket_address(path);
    if (!addr) return false;
    // The holder may have taken the lock a moment ago and not listen yet.
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return false;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            const std::string request = std::string(kRaise) + clean_id(startup_id) + "\n";
            if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return false;
            char answer[8] = {};
            std::size_t got = 0;
            while (got < kAnswer.size() && wait_for(fd.get(), POLLIN, deadline)) {
                const ssize_t n = ::recv(fd.get(), answer + got, kAnswer.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            return std::string_view(answer, got) == kAnswer;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::optional<std::string> Primary::take_request() {
    if (!listener_.valid()) return std::nullopt;
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) return std::nullopt;
    // Only this user's own programs may ask.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
        return std::nullopt;
    // The asking start writes its line at once: wait for it only briefly,
    // this runs on the window's thread.
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    std::string line;
    char buf[kMaxRequest];
    while (line.find('\n') == std::string::npos && line.size() < kMaxRequest && wait_for(peer.get(), POLLIN, deadline)) {
        const ssize_t n = ::recv(peer.get(), buf, kMaxRequest - line.size(), 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = line.find('\n');
    if (end == std::string::npos || !line.starts_with(kRaise)) return std::nullopt;
    (void)::send(peer.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    return clean_id(std::string_view(line).substr(kRaise.size(), end - kRaise.size()));
}

Claim claim(const std::filesystem::path& folder, const std::string& startup_id, std::chrono::milliseconds wait) {
    Claim out;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const auto lock_path = folder / "instance.lock";
    const auto socket_path = folder / "instance.sock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        out.detail = "could not open " + lock_path.string() + ": " + std::strerror(errno);
        return out;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            out.detail = "could not lock " + lock_path.string() + ": " + std::strerror(errno);
            return out;
        }
        out.outcome = ask_to_raise(socket_path, startup_id, Clock::now() + wait) ? Outcome::Raised : Outcome::Unanswered;
        if (out.outcome == Outcome::Unanswered) out.detail = "the running program did not answer";
        return out;
    }
    // The lock is ours: a socket left by an earlier run that ended is stale.
    UniqueFd listener;
    if (auto addr = socket_address(socket_path)) {
        ::unlink(socket_path.c_str());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Others are kept out by the socket's mode and by the peer check.
        const bool bound = fd.valid() && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
        if (bound && ::chmod(socket_path.c_str(), 0600) == 0 && ::listen(fd.get(), 8) == 0) listener = std::move(fd);
    }
    out.outcome = Outcome::First;
    out.primary = std::make_unique<Primary>(std::move(lock), std::move(listener));
    return out;
}

}  // namespace platform::instance
