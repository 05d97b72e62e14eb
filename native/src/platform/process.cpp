#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {

namespace {

std::string error_text(int err) { return std::generic_category().message(err); }

// The children not yet reaped, so that the program's end can stop them. A
// pid leaves the table before it is reaped, so a pid found here is never one
// the system has given to another process. Lock-free: read in signal
// handlers. Far more slots than the descriptor limit allows children.
constexpr std::size_t kChildSlots = 4096;
std::array<std::atomic<pid_t>, kChildSlots> g_children{};

void track(pid_t pid) {
    for (auto& slot : g_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void untrack(pid_t pid) {
    for (auto& slot : g_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false, attr_ok = false;
    SpawnSetup() {
        actions_ok = posix_spawn_file_actions_init(&actions) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

void on_termination_signal(int sig) {
    kill_children();
    // The handler was reset to the default on entry: the signal, pending
    // until this returns, then ends the program as it would have.
    ::raise(sig);
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
    if (pid_ > 0) track(pid_);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        (void)kill();
        (void)wait();
    }
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        ChildProcess old(std::move(*this));
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

util::Result<void> ChildProcess::kill() {
    if (pid_ <= 0) return util::Error("no process");
    if (::kill(pid_, SIGKILL) != 0) return util::Error(error_text(errno));
    return {};
}

util::Result<int> ChildProcess::reap() {
    untrack(pid_);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        int err = errno;
        pid_ = -1;
        return util::Error(error_text(err));
    }
    pid_ = -1;
    return status;
}

util::Result<int> ChildProcess::wait() {
    if (pid_ <= 0) return util::Error("no process");
    // Wait for the end without reaping, so that the child stays in the table
    // (and is stopped with the program) for as long as it runs.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
    }
    return reap();
}

util::Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return util::Error("no process");
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break;  // reap() reports it
        }
        if (info.si_pid != 0) break;
        if (std::chrono::steady_clock::now() >= end) return std::optional<int>();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto status = reap();
    if (!status) return status.error();
    return std::optional<int>(*status);
}

bool is_proxy_variable(std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    constexpr std::string_view suffix = "_proxy";
    if (name.size() < suffix.size()) return false;
    auto end = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = end[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

util::Result<SpawnedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return util::Error(error_text(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return util::Error(error_text(errno));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnSetup setup;
    if (!setup.actions_ok || !setup.attr_ok) return util::Error("could not prepare the process");
    // dup2 clears close-on-exec on the child's copies. Everything above the
    // standard three is closed in the child, also what another part of the
    // program (or a library) opened without close-on-exec: a provider
    // connection inherited by a long-lived child would stay open with it.
    if (posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0)
        return util::Error("could not prepare the process");
    // The helper ignores SIGPIPE; the child starts with default handling and
    // no blocked signals.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // No proxy settings: the children talk to the helper on loopback, and a
    // proxy would break that and see the addresses they are given.
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (!is_proxy_variable(*e)) envp.push_back(*e);
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return util::Error(error_text(rc));
    SpawnedChild child{ChildProcess(pid), std::move(out_read), std::move(err_read)};
    return child;
}

void kill_children() noexcept {
    for (auto& slot : g_children) {
        pid_t pid = slot.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

void end_process(int status) noexcept {
    kill_children();
    std::fflush(nullptr);
    std::_Exit(status);
}

void end_children_on_termination_signals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // kept ignored
        struct sigaction sa {};
        sa.sa_handler = on_termination_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace platform
