// Starts only the helper (no window) and prints its port; for tests and
// benchmarks that need the real helper in a process of its own.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "context.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "server/helper.hpp"

int main(int argc, char** argv) {
    platform::end_children_on_termination_signals();
    // --port N: try N first (0: any free port at once). Default: the usual port.
    int preferred = server::kHelperPort;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--port") preferred = std::atoi(argv[i + 1]);
    auto state = std::make_shared<platform::shell::AppState>();
    state->context = std::make_shared<const AppContext>(generated_context());
    platform::shell::AppHandle app(state);
    auto port = server::start_helper_server_on(app, static_cast<std::uint16_t>(preferred));
    if (!port.ok()) {
        std::fprintf(stderr, "helper could not start: %s\n", port.error().message.c_str());
        platform::end_process(1);
    }
    std::printf("port %u\nprefix %s\n", static_cast<unsigned>(*port), server::current_proxy_prefix().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
