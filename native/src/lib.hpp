// Start-up and the main window.
#pragma once

#include <cstdint>

#include "platform/shell.hpp"
#include "platform/url.hpp"
#include "util/result.hpp"

// Builds the application, runs the event loop; never returns.
[[noreturn]] void run();

// On the event loop's ready notification: starts the helper, opens the window.
util::Result<void> setup(const platform::shell::AppHandle& app);

// Whether the main window may navigate to `address`; web links go to the
// system browser instead.
bool navigation_policy(const platform::shell::AppHandle& app, std::uint16_t helper_port,
                       const platform::url::Url& address);

void on_run_event(const platform::shell::AppHandle& app, platform::shell::RunEvent event);

// The main window's fixed configuration for a helper port.
platform::shell::WindowConfig main_window_config(std::uint16_t port);
