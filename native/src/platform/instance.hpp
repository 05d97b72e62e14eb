// One running program per user: the first start holds a lock in the user's
// data folder and listens on a socket beside it; a later start finds the
// lock held and asks the running one, over that socket, to bring its window
// to the front instead of opening a second window on another port (whose
// page would have its own storage and look like a new install).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace platform::instance {

// The running program's side: the lock and the listening socket, both held
// until the process ends. Nothing here ever waits: it runs on the window's
// thread, where any local process may connect and say nothing.
class Primary {
public:
    explicit Primary(UniqueFd lock) : lock_(std::move(lock)) {}
    // Makes the socket at `path` and notes in the lock file whether it
    // listens, so that a later start can tell a program without a socket
    // from one that does not answer. Gives why there is no socket, or "".
    std::string listen(const std::filesystem::path& path);
    // The descriptor to watch for readability (a start connected or wrote,
    // or one's time ran out); -1 when there is no socket: later starts then
    // end without raising.
    int watch_fd() const { return poller_.get(); }
    // Accepts waiting starts and reads what they wrote so far, without
    // blocking; answers each complete raise request and gives its startup
    // notification id (often empty). Starts that stay silent past their
    // time, or write anything else, are dropped.
    std::vector<std::string> take_requests();

private:
    struct Asker {
        UniqueFd fd;
        std::string line;
        std::chrono::steady_clock::time_point deadline;
    };
    bool add(UniqueFd fd);
    // What asker `index` wrote so far; `done` once it is to be dropped.
    std::optional<std::string> read_from(std::size_t index, std::chrono::steady_clock::time_point now, bool& done);
    void drop(std::size_t index);
    void arm_timer();

    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd poller_;  // epoll: the listener, each asker and the timer
    UniqueFd timer_;   // fires at the first asker's deadline
    std::vector<Asker> askers_;  // oldest first
};

enum class Outcome {
    First,       // this start is the one: `primary` holds the lock
    Raised,      // another start runs and brings its window to the front
    Unanswered,  // another start holds the lock but did not answer in time
    NoSocket,    // another start holds the lock but could not make its socket
    Unchecked,   // the folder could not be used: no check was made
};

struct Claim {
    Outcome outcome = Outcome::Unchecked;
    std::unique_ptr<Primary> primary;
    // Why, for Unanswered and Unchecked; for First, why later starts cannot
    // reach this one (its socket could not be made), else empty.
    std::string detail;
};

// Claims `folder` (created when missing) for this process. A later start
// passes its startup notification id (DESKTOP_STARTUP_ID), so that the
// running window may take the focus; `wait` bounds the whole wait of a later
// start, its connection included.
Claim claim(const std::filesystem::path& folder, const std::string& startup_id,
            std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

}  // namespace platform::instance
