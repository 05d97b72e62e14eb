#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace platform {

namespace {

std::string error_text(int err) { return std::generic_category().message(err); }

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

}  // namespace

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

util::Result<int> ChildProcess::wait() {
    if (pid_ <= 0) return util::Error("no process");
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

util::Result<SpawnedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return util::Error(error_text(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return util::Error(error_text(errno));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnSetup setup;
    if (!setup.actions_ok || !setup.attr_ok) return util::Error("could not prepare the process");
    // dup2 clears close-on-exec on the child's copies; every other pipe end
    // is close-on-exec and so never reaches the child.
    if (posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2) != 0)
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

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return util::Error(error_text(rc));
    SpawnedChild child{ChildProcess(pid), std::move(out_read), std::move(err_read)};
    return child;
}

}  // namespace platform
