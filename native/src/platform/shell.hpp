// The desktop shell that hosts the web view: application builder, event loop
// with ready and resumed notifications, one kind of window with a web view,
// a navigation hook and the opener that hands addresses to the system.
//
// The application handle is usable without a display (the helper and the
// tests only need its embedded file lookup and its opener); the window and
// the event loop live in the GTK implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "platform/url.hpp"
#include "util/result.hpp"

namespace platform::shell {

// Opens an address with the system's default handler.
class Opener {
public:
    virtual ~Opener() = default;
    virtual util::Result<void> open(const std::string& address) = 0;
};

// The system's opener (g_app_info_launch_default_for_uri).
std::shared_ptr<Opener> system_opener();

struct AppState {
    std::shared_ptr<const AppContext> context;
    std::shared_ptr<Opener> opener;  // null until the opener plugin is registered
    std::shared_ptr<AssetCache> assets = std::make_shared<AssetCache>();
};

// Cheap to copy; every copy reaches the same application.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    const AppContext& context() const { return *state_->context; }
    // The embedded file lookup with its fallbacks, decompressed once for the
    // application and shared; none when nothing matches.
    std::optional<SharedAsset> asset(std::string_view path) const {
        return state_->assets->lookup(context().assets, path);
    }
    // The opener facility; fails when no opener was registered.
    util::Result<void> open(const std::string& address) const;

private:
    std::shared_ptr<AppState> state_;
};

enum class RunEvent { Ready, Resumed, Exit, Other };

using SetupFn = std::function<util::Result<void>(const AppHandle&)>;
using RunHook = std::function<void(const AppHandle&, RunEvent)>;
using NavigationHook = std::function<bool(const url::Url&)>;

class App {
public:
    // Runs the event loop; never returns. The setup step runs on the ready
    // notification; its error ends the program.
    [[noreturn]] void run(RunHook hook);
    const AppHandle& handle() const { return handle_; }

private:
    friend class Builder;
    AppHandle handle_;
    SetupFn setup_;
};

class Builder {
public:
    Builder& plugin_opener(std::shared_ptr<Opener> opener);
    Builder& setup(SetupFn fn);
    // Initialises the toolkit; fails when there is no display.
    util::Result<App> build(std::shared_ptr<const AppContext> context);

private:
    std::shared_ptr<Opener> opener_;
    SetupFn setup_;
};

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    // The colour shown before the page paints (and behind it), as
    // 0xRRGGBB; unset: the toolkit's own.
    std::optional<std::uint32_t> background;
    NavigationHook on_navigation;
    // Told, in a sentence, why the page was loaded again after its web
    // process ended or stopped answering, and when that was given up.
    std::function<void(const std::string&)> report;
};

// Builds the window and its web view, which starts loading the address.
util::Result<void> build_window(const AppHandle& app, WindowConfig config);

// Brings the main window to the front, as a second start of the program
// asks; `startup_id` is that start's startup notification id (may be empty).
void raise_main_window(const std::string& startup_id);

// Calls `ready` on the event loop's thread whenever `fd` can be read.
void watch_readable(int fd, std::function<void()> ready);

// Whether the web view should paint on the processor: when GL can only be
// Mesa's software renderer (no render node in `dri_dir`, or
// `libgl_always_software` asks for it) and `chosen` (the engine's own
// setting, WEBKIT_SKIA_ENABLE_CPU_RENDERING) is unset.
bool paint_on_processor(const char* chosen, const char* libgl_always_software, const std::string& dri_dir);

}  // namespace platform::shell
