// Child processes started without a shell: the program and its arguments as
// a vector, standard input from /dev/null, standard output and error to
// pipes. A child is always reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "util/result.hpp"

namespace platform {

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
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

private:
    pid_t pid_ = -1;
};

struct SpawnedChild {
    ChildProcess process;
    UniqueFd out;  // the child's standard output
    UniqueFd err;  // the child's standard error
};

// argv[0] is `program` itself. Fails with the system's error text.
util::Result<SpawnedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
