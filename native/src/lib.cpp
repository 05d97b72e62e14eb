/*
 * Starts the desktop program. run first claims the per-user instance, then builds the shell with
 * the system opener and the setup hook, creates the generated context on a thread of its own, and
 * runs the event loop. setup starts the helper server and opens the main window on the helper's
 * loopback port; only once that window exists does it watch for second starts. navigation_policy
 * keeps the window on the helper's pages and about:blank and hands web links to the system opener.
 * claim_instance sets g_instance, and the watch reads it, so the claim must come first.
 */
#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "context.hpp"
#include "platform/instance.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "server/helper.hpp"
#include "server/log.hpp"

namespace shell = platform::shell;

namespace {
// Stack size for the one thread that builds the generated context in run.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Threads (the toolkit's own among them) may exist already: no destructors.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    platform::end_process(101);
}

// This start's hold on the user's data folder, for the life of the process.
platform::instance::Primary* g_instance = nullptr;

// One program per user: a second start brings the running window to the
// front and ends, rather than opening a window on another port whose page
// has none of the saved sign-in and playlists.
void claim_instance() {
    auto log = server::log_file_path();
    if (!log) return;  // no data folder: nothing to share, nothing to check
    const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
    // The folder claimed is two levels above the log file. An unset startup id is passed as an
    // empty string.
    auto claim = platform::instance::claim(log->parent_path().parent_path(), startup_id ? startup_id : "");
    switch (claim.outcome) {
        case platform::instance::Outcome::First:
            // The Primary is released from its owner and never deleted, so the hold lasts until
            // the process ends.
            g_instance = claim.primary.release();
            if (!claim.detail.empty())
                server::log_line("window: a second start cannot reach this program: " + claim.detail);
            return;
        case platform::instance::Outcome::Raised:
            std::fputs("Quorvellan is already running: its window was brought to the front.\n", stderr);
            platform::end_process(0);
        case platform::instance::Outcome::Unanswered:
            std::fputs("Quorvellan is already running but does not answer: close it, then start it again.\n", stderr);
            platform::end_process(1);
        case platform::instance::Outcome::NoSocket:
            std::fputs("Quorvellan is already running but has no socket to be asked on (its log says why): close it, "
                       "then start it again.\n",
                       stderr);
            platform::end_process(1);
        case platform::instance::Outcome::Unchecked:
            // Start-up goes on as for a first start, but g_instance stays null, so no second start
            // is ever watched for.
            server::log_line("window: could not check for a running copy of the program: " + claim.detail);
            return;
    }
}

void watch_second_starts() {
    // Nothing is watched when no claim was held or the claim gave no descriptor to watch.
    if (!g_instance || g_instance->watch_fd() < 0) return;
    shell::watch_readable(g_instance->watch_fd(), [] {
        // Each pending request raises the window once, passing along the startup id of that second
        // start.
        for (const auto& startup_id : g_instance->take_requests()) {
            server::log_line("window: the program was started again; bringing this window to the front");
            shell::raise_main_window(startup_id);
        }
    });
}
}  // namespace

void run() {
    platform::end_children_on_termination_signals();
    claim_instance();
    shell::Builder builder;
    builder.plugin_opener(shell::system_opener());
    builder.setup(setup);

    std::shared_ptr<const AppContext> context;
    bool failed = false;
    // Exceptions are caught on the context thread and turned into `failed`, since they cannot
    // cross into this thread; `context` is read only after the thread has run.
    bool started = platform::run_on_thread_with_stack(kContextStack, [&] {
        try {
            context = std::make_shared<const AppContext>(generated_context());
        } catch (...) {
            failed = true;
        }
    });
    if (!started) stop("Quorvellan: could not start the context thread");
    if (failed || !context) stop("Quorvellan: the generated context failed during creation");

    // The builder carries setup, which the shell calls once the event loop is ready.
    auto app = builder.build(context);
    if (!app.ok()) stop("Quorvellan could not start: " + app.error().message);
    app->run(on_run_event);
}

shell::WindowConfig main_window_config(std::uint16_t port) {
    shell::WindowConfig cfg;
    cfg.label = "main";
    cfg.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    cfg.title = "Quorvellan";
    cfg.width = 1280;
    cfg.height = 800;
    cfg.min_width = 960;
    cfg.min_height = 600;
    // The page's own background: the window is never white before it paints.
    cfg.background = 0x1d1e2c;
    return cfg;
}

util::Result<void> setup(const shell::AppHandle& app) {
    auto port = server::start_helper_server(app);
    if (!port.ok()) return port.error();
    auto cfg = main_window_config(*port);
    // The address is checked before any window is built, so a bad port string fails setup instead
    // of opening a broken window.
    if (!platform::url::parse(cfg.url)) return util::Error("the window address did not parse: " + cfg.url);
    const std::uint16_t helper_port = *port;
    // app and the port are captured by value, because the callback is called long after setup has
    // returned.
    cfg.on_navigation = [app, helper_port](const platform::url::Url& address) {
        return navigation_policy(app, helper_port, address);
    };
    cfg.report = [](const std::string& what) { server::log_line("window: " + what); };
    auto built = shell::build_window(app, std::move(cfg));
    // The watch starts only after the window is built, since its callback raises that window.
    if (built.ok()) watch_second_starts();
    return built;
}

bool navigation_policy(const shell::AppHandle& app, std::uint16_t helper_port, const platform::url::Url& address) {
    if (address.host == "127.0.0.1" && address.port && *address.port == helper_port) return true;
    const std::string text = address.text();
    if (text == "about:blank") return true;
    // Any other scheme is refused and nothing is opened.
    if (address.scheme == "http" || address.scheme == "https") {
        (void)app.open(text);  // a failure to open still refuses the navigation
        return false;
    }
    return false;
}

void on_run_event(const shell::AppHandle&, shell::RunEvent event) {
    // Every other run event is ignored.
    if (event == shell::RunEvent::Resumed) server::resume_check();
}
