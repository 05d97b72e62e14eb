#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace platform::instance {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr std::size_t kMaxRequest = 512;
constexpr std::string_view kRaise = "raise ";
constexpr std::string_view kAnswer = "ok\n";
// A start writes its line as soon as it is connected: this is long enough
// for a loaded machine, and nothing waits for it.
constexpr milliseconds kAskerTime{2000};
// Starts read at once; past this many at a time the oldest, silent longest,
// makes way, so that local processes that keep connecting and saying
// nothing cannot keep a real start out.
constexpr std::size_t kMaxAskers = 32;
// Connections taken per call: a flood of them is taken over several turns
// of the window's loop, never all in one.
constexpr int kAcceptsPerTurn = 64;
// What the lock file says of its holder's socket.
constexpr std::string_view kListening = "listening\n";
constexpr std::string_view kNoSocket = "no socket\n";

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
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool holder_has_no_socket(int lock) {
    char text[16];
    const ssize_t n = ::pread(lock, text, sizeof text, 0);
    return n > 0 && std::string_view(text, static_cast<std::size_t>(n)) == kNoSocket;
}

enum class Asked { Answered, Silent, Dropped };

// One request to the holder over a connected socket.
Asked ask_once(int fd, const std::string& startup_id, Clock::time_point deadline) {
    const std::string request = std::string(kRaise) + clean_id(startup_id) + "\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, deadline)) return Asked::Silent;
        } else {
            return Asked::Dropped;
        }
    }
    char answer[8] = {};
    std::size_t got = 0;
    while (got < kAnswer.size()) {
        if (!wait_for(fd, POLLIN, deadline)) return Asked::Silent;
        const ssize_t n = ::recv(fd, answer + got, kAnswer.size() - got, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Asked::Dropped;
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return std::string_view(answer, got) == kAnswer ? Asked::Answered : Asked::Dropped;
}

// Asks the holder of the lock to raise its window, all within `deadline`.
Outcome ask_to_raise(const std::filesystem::path& path, int lock, const std::string& startup_id,
                     Clock::time_point deadline) {
    auto addr = socket_address(path);
    if (!addr) return Outcome::NoSocket;
    for (;;) {
        if (holder_has_no_socket(lock)) return Outcome::NoSocket;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) return Outcome::Unanswered;
        // Never a blocking connect: a hung holder's full queue would hold
        // this start for ever.
        bool connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
        if (!connected && errno == EINPROGRESS && wait_for(fd.get(), POLLOUT, deadline)) {
            int error = 0;
            socklen_t len = sizeof error;
            connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        if (connected) {
            const Asked asked = ask_once(fd.get(), startup_id, deadline);
            if (asked == Asked::Answered) return Outcome::Raised;
            if (asked == Asked::Silent) return Outcome::Unanswered;
            // Dropped unanswered (too many others connected at once): again.
        }
        // A full queue, or a holder that took the lock a moment ago and does
        // not listen yet: try again while there is time.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Outcome::Unanswered;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, milliseconds(50)));
    }
}

}  // namespace

std::string Primary::listen(const std::filesystem::path& path) {
    std::string why;
    if (auto addr = socket_address(path)) {
        // The lock is ours: a socket left by an earlier run that ended is stale.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) why = std::strerror(errno);
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Others are kept out by the socket's mode and by the peer check.
        if (why.empty() && (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
                            ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0))
            why = std::strerror(errno);
        UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
        UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        epoll_event listening{EPOLLIN, {.fd = fd.get()}};
        epoll_event timing{EPOLLIN, {.fd = timer.get()}};
        if (why.empty() && (!poller.valid() || !timer.valid() ||
                            ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd.get(), &listening) != 0 ||
                            ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, timer.get(), &timing) != 0))
            why = std::strerror(errno);
        if (why.empty()) {
            listener_ = std::move(fd);
            poller_ = std::move(poller);
            timer_ = std::move(timer);
        }
    } else {
        why = "the path is too long for a socket";
    }
    const std::string_view state = why.empty() ? kListening : kNoSocket;
    (void)!::ftruncate(lock_.get(), 0);
    (void)!::pwrite(lock_.get(), state.data(), state.size(), 0);
    return why.empty() ? "" : "could not make the socket " + path.string() + ": " + why;
}

bool Primary::add(UniqueFd fd) {
    // Only this user's own programs may ask.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return false;
    if (askers_.size() >= kMaxAskers) drop(0);
    epoll_event readable{EPOLLIN, {.fd = fd.get()}};
    if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd.get(), &readable) != 0) return false;
    askers_.push_back({std::move(fd), {}, Clock::now() + kAskerTime});
    return true;
}

void Primary::drop(std::size_t index) {
    ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, askers_[index].fd.get(), nullptr);
    askers_.erase(askers_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Primary::arm_timer() {
    itimerspec when{};
    if (!askers_.empty()) {
        const auto first = std::min_element(askers_.begin(), askers_.end(), [](const Asker& a, const Asker& b) {
            return a.deadline < b.deadline;
        });
        // The steady clock is CLOCK_MONOTONIC; a time already past fires at once.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first->deadline.time_since_epoch()).count();
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

std::optional<std::string> Primary::read_from(std::size_t index, Clock::time_point now, bool& done) {
    Asker& asker = askers_[index];
    bool closed = false;
    char buf[kMaxRequest];
    while (asker.line.find('\n') == std::string::npos && asker.line.size() < kMaxRequest) {
        const ssize_t n = ::recv(asker.fd.get(), buf, kMaxRequest - asker.line.size(), 0);
        if (n > 0) {
            asker.line.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            closed = n == 0 || errno != EAGAIN;
            break;
        }
    }
    const auto end = asker.line.find('\n');
    done = end != std::string::npos || closed || asker.line.size() >= kMaxRequest || now >= asker.deadline;
    if (end == std::string::npos || !asker.line.starts_with(kRaise)) return std::nullopt;
    (void)::send(asker.fd.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return clean_id(std::string_view(asker.line).substr(kRaise.size(), end - kRaise.size()));
}

std::vector<std::string> Primary::take_requests() {
    std::vector<std::string> ids;
    if (!poller_.valid()) return ids;
    std::uint64_t expirations = 0;
    (void)!::read(timer_.get(), &expirations, sizeof expirations);
    const auto now = Clock::now();
    auto serve = [&](std::size_t index) {
        bool done = false;
        if (auto id = read_from(index, now, done)) ids.push_back(std::move(*id));
        if (done) drop(index);
        return done;
    };
    for (std::size_t i = 0; i < askers_.size();)
        if (!serve(i)) ++i;
    // A start writes its line right after connecting: read each at once, so
    // that those that follow never push it out.
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!peer.valid()) break;
        if (add(std::move(peer))) serve(askers_.size() - 1);
    }
    arm_timer();
    return ids;
}

Claim claim(const std::filesystem::path& folder, const std::string& startup_id, milliseconds wait) {
    Claim out;
    const auto deadline = Clock::now() + wait;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const auto lock_path = folder / "instance.lock";
    const auto socket_path = folder / "instance.sock";
    // Never through a link planted at the lock's place, nor on anything but
    // a plain file of its own (a device or a pipe must not be written to).
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st{};
    const bool opened = lock.valid() && ::fstat(lock.get(), &st) == 0;
    if ((opened && !S_ISREG(st.st_mode)) || (!opened && (errno == ELOOP || errno == EISDIR))) {
        out.detail = lock_path.string() + " is not a regular file: remove it";
        return out;
    }
    // A hard link planted there would be written through like a symbolic one.
    if (opened && st.st_nlink != 1) {
        out.detail = lock_path.string() + " has other names (hard links): remove it";
        return out;
    }
    if (!opened) {
        out.detail = "could not open " + lock_path.string() + ": " + std::strerror(errno);
        return out;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            out.detail = "could not lock " + lock_path.string() + ": " + std::strerror(errno);
            return out;
        }
        out.outcome = ask_to_raise(socket_path, lock.get(), startup_id, deadline);
        if (out.outcome == Outcome::Unanswered) out.detail = "the running program did not answer";
        if (out.outcome == Outcome::NoSocket) out.detail = "the running program has no socket";
        return out;
    }
    out.outcome = Outcome::First;
    out.primary = std::make_unique<Primary>(std::move(lock));
    out.detail = out.primary->listen(socket_path);
    return out;
}

}  // namespace platform::instance
