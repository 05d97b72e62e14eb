// Child processes started without a shell: the program and its arguments as
// a vector, standard input from /dev/null, standard output and error to
// pipes. A child gets nothing else of this process: no other descriptor and
// no proxy variable. A child is always reaped, and none outlives the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "util/result.hpp"

namespace platform {

class ChildProcess {
public:
    ChildProcess() = default;
    // Takes charge of a started child: it is stopped when the program ends.
    explicit ChildProcess(pid_t pid);
    // Kills and reaps a child that is still there.
    ~ChildProcess();
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Stops the child at once (SIGKILL); fails when it is already gone.
    util::Result<void> kill();
    // Waits for its end and reaps it; the exit status as waitpid gives it.
    util::Result<int> wait();
    // As wait(), but gives up after `limit`: none while it still runs.
    util::Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);

private:
    util::Result<int> reap();

    pid_t pid_ = -1;
};

struct SpawnedChild {
    ChildProcess process;
    UniqueFd out;  // the child's standard output
    UniqueFd err;  // the child's standard error
};

// argv[0] is `program` itself. Fails with the system's error text.
util::Result<SpawnedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args);

// Whether an environment entry ("NAME=value") names a proxy for network
// clients (http_proxy, HTTPS_PROXY, all_proxy, no_proxy and the like).
bool is_proxy_variable(std::string_view entry);

// Kills every child still running. Safe inside a signal handler.
void kill_children() noexcept;

// Ends the program at once with `status`: children killed, standard streams
// flushed, and no destructors run, since detached threads may still be using
// the process-wide objects.
[[noreturn]] void end_process(int status) noexcept;

// Makes SIGTERM, SIGINT and SIGHUP kill the children before the program ends
// the usual way for that signal.
void end_children_on_termination_signals();

}  // namespace platform
