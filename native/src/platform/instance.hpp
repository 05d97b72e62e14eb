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

#include "platform/fd.hpp"

namespace platform::instance {

// The running program's side: the lock and the listening socket, both held
// until the process ends.
class Primary {
public:
    Primary(UniqueFd lock, UniqueFd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}
    // The socket to watch for readability; -1 when there is none (a path
    // too long for a socket): later starts then end without raising.
    int listener() const { return listener_.get(); }
    // Takes one waiting start's request without blocking for long and
    // answers it. Gives its startup notification id (often empty); none
    // when nothing was waiting or the request was not one.
    std::optional<std::string> take_request();

private:
    UniqueFd lock_;
    UniqueFd listener_;
};

enum class Outcome {
    First,       // this start is the one: `primary` holds the lock
    Raised,      // another start runs and brings its window to the front
    Unanswered,  // another start holds the lock but did not answer in time
    Unchecked,   // the folder could not be used: no check was made
};

struct Claim {
    Outcome outcome = Outcome::Unchecked;
    std::unique_ptr<Primary> primary;
    std::string detail;  // why, for Unanswered and Unchecked
};

// Claims `folder` (created when missing) for this process. A later start
// passes its startup notification id (DESKTOP_STARTUP_ID), so that the
// running window may take the focus; `wait` bounds the wait for an answer.
Claim claim(const std::filesystem::path& folder, const std::string& startup_id,
            std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

}  // namespace platform::instance
