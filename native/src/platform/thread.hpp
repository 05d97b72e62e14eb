// Starting threads the way the program needs them: detached, or joined with
// a chosen stack size.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Starts a detached thread; false when the system could not start it.
bool spawn_detached(std::function<void()> body) noexcept;

// Runs `body` on a new thread with the given stack size and waits for it.
// False when the thread could not be started.
bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) noexcept;

}  // namespace platform
