// The desktop shell on GTK 3 and WebKitGTK.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/shell.hpp"

namespace platform::shell {

namespace {

class GioOpener final : public Opener {
public:
    util::Result<void> open(const std::string& address) override {
        GError* err = nullptr;
        if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) return {};
        std::string msg = err ? err->message : "could not open the address";
        if (err) g_error_free(err);
        return util::Error(msg);
    }
};

struct LoopState {
    AppHandle handle;
    SetupFn setup;
    RunHook hook;
};

LoopState* g_loop = nullptr;  // the one event loop of the process
GtkWidget* g_main_window = nullptr;  // the one window, once built

gboolean on_ready(gpointer) {
    if (g_loop->setup) {
        auto r = g_loop->setup(g_loop->handle);
        if (!r.ok()) {
            std::fprintf(stderr, "Quorvellan could not start: %s\n", r.error().message.c_str());
            // The helper may be running already: end as at the loop's end.
            end_process(1);
        }
    }
    if (g_loop->hook) g_loop->hook(g_loop->handle, RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

// logind announces sleep and wake-up; waking up is the resumed notification.
void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer) {
    gboolean sleeping = TRUE;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &sleeping);
    if (!sleeping && g_loop->hook) g_loop->hook(g_loop->handle, RunEvent::Resumed);
}

void watch_resume() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return;  // no system bus: never delivered
    }
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, nullptr, nullptr);
}

struct WindowState {
    NavigationHook on_navigation;
    std::function<void(const std::string&)> report;
    WebKitWebView* view = nullptr;
    // When the page was last loaded again after its web process ended.
    std::deque<gint64> reloads;
    // Runs while the web process does not answer.
    guint hang_timer = 0;
};

// How long a web process may go without answering before it is replaced.
constexpr guint HANG_SECONDS = 10;

// A page that dies again at once is loaded again at most three times a minute.
bool may_reload(WindowState* state) {
    const gint64 now = g_get_monotonic_time();
    while (!state->reloads.empty() && now - state->reloads.front() > 60 * G_USEC_PER_SEC) state->reloads.pop_front();
    return state->reloads.size() < 3;
}

void tell(WindowState* state, const std::string& what) {
    if (state->report) state->report(what);
}

void reload(WindowState* state, const std::string& why) {
    state->reloads.push_back(g_get_monotonic_time());
    tell(state, why + "; loading the page again (" + std::to_string(state->reloads.size()) + " in the last minute)");
    webkit_web_view_reload(state->view);
}

void give_up(WindowState* state, const std::string& why) {
    tell(state, why + "; not loading the page again: it was loaded again " + std::to_string(state->reloads.size()) +
                    " times in the last minute");
}

std::string termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "the page's web process crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "the page's web process used too much memory and was ended";
        default: return "the page's web process ended";
    }
}

// The page's web process ended under it (a crash in the media framework, the
// system taking back memory): the window would stay as it was and take no
// key. Loading the page again brings it back on what it keeps on disk.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* state = static_cast<WindowState*>(data);
    const std::string why = termination_reason(reason);
    if (may_reload(state)) reload(state, why);
    else give_up(state, why);
}

// A web process that stops answering (a deadlock in the media framework was
// seen as a film started) leaves the window frozen: after HANG_SECONDS it is
// ended and the page loaded again, as after a crash.
gboolean on_hang(gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    state->hang_timer = 0;
    if (webkit_web_view_get_is_web_process_responsive(state->view)) return G_SOURCE_REMOVE;
    const std::string why = "the page's web process did not answer for " + std::to_string(HANG_SECONDS) + " s";
    if (!may_reload(state)) {
        give_up(state, why);
        return G_SOURCE_REMOVE;
    }
    webkit_web_view_terminate_web_process(state->view);
    reload(state, why + " and was ended");
    return G_SOURCE_REMOVE;
}

void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (webkit_web_view_get_is_web_process_responsive(state->view)) {
        if (state->hang_timer) g_source_remove(state->hang_timer);
        state->hang_timer = 0;
    } else if (!state->hang_timer) {
        state->hang_timer = g_timeout_add_seconds(HANG_SECONDS, on_hang, state);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* state = static_cast<WindowState*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    auto parsed = uri ? url::parse(uri) : std::nullopt;
    bool allow = parsed && state->on_navigation && state->on_navigation(*parsed);
    // The window is the only one: a new-window request never opens another.
    if (allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
}

void free_window_state(gpointer data, GClosure*) {
    auto* state = static_cast<WindowState*>(data);
    if (state->hang_timer) g_source_remove(state->hang_timer);
    delete state;
}

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<GioOpener>(); }

void raise_main_window(const std::string& startup_id) {
    if (!g_main_window) return;
    // With the asking start's id the window manager lets the window take
    // the focus, as it would for a window that start had opened itself.
    if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(g_main_window), startup_id.c_str());
    gtk_window_present(GTK_WINDOW(g_main_window));
}

namespace {
gboolean on_readable(gint, GIOCondition, gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
}
}  // namespace

void watch_readable(int fd, std::function<void()> ready) {
    g_unix_fd_add(fd, G_IO_IN, on_readable, new std::function<void()>(std::move(ready)));
}

util::Result<void> AppHandle::open(const std::string& address) const {
    if (!state_ || !state_->opener) return util::Error("no opener");
    return state_->opener->open(address);
}

Builder& Builder::plugin_opener(std::shared_ptr<Opener> opener) {
    opener_ = std::move(opener);
    return *this;
}

Builder& Builder::setup(SetupFn fn) {
    setup_ = std::move(fn);
    return *this;
}

bool paint_on_processor(const char* chosen, const char* libgl_always_software, const std::string& dri_dir) {
    if (chosen) return false;
    if (libgl_always_software && *libgl_always_software && std::string_view(libgl_always_software) != "0") return true;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error)) {
        if (entry.path().filename().string().starts_with("renderD")) return false;
    }
    return true;
}

util::Result<App> Builder::build(std::shared_ptr<const AppContext> context) {
    if (!context) return util::Error("no application context");
    // Without a GPU, painting the page through GL means Mesa drawing every
    // glyph and gradient in software, far slower than WebKit's own painting
    // on the processor (two to three times per frame in long lists). Set
    // before the web process starts, which takes it from this environment.
    if (paint_on_processor(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), std::getenv("LIBGL_ALWAYS_SOFTWARE"), "/dev/dri"))
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    if (!gtk_init_check(nullptr, nullptr)) return util::Error("no display to open a window on");
    auto state = std::make_shared<AppState>();
    state->context = std::move(context);
    state->opener = opener_;
    App app;
    app.handle_ = AppHandle(std::move(state));
    app.setup_ = setup_;
    return app;
}

void App::run(RunHook hook) {
    g_loop = new LoopState{handle_, setup_, std::move(hook)};
    g_idle_add(on_ready, nullptr);
    watch_resume();
    gtk_main();
    if (g_loop->hook) g_loop->hook(g_loop->handle, RunEvent::Exit);
    // Request and background threads may still be running: end the process
    // without destroying the globals they use (the log writes every line at once).
    end_process(0);
}

util::Result<void> build_window(const AppHandle&, WindowConfig config) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return util::Error("could not create the window");
    gtk_widget_set_name(window, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    // Films start playing with their sound as soon as the page asks: the
    // web view's default policy would let only silent media start unasked.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, nullptr));
    g_object_unref(policies);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, TRUE);
    webkit_settings_set_enable_media(settings, TRUE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);

    auto* state = new WindowState{std::move(config.on_navigation), std::move(config.report), WEBKIT_WEB_VIEW(view), {}, 0};
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), state, free_window_state,
                          static_cast<GConnectFlags>(0));
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), state);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_main_window = window;

    if (config.background) {
        const std::uint32_t rgb = *config.background;
        const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &colour);
        // The window itself too, for the moment before the web view maps.
        char css[64];
        std::snprintf(css, sizeof css, "window { background-color: #%06x; }", static_cast<unsigned>(rgb & 0xffffff));
        GtkCssProvider* provider = gtk_css_provider_new();
        if (gtk_css_provider_load_from_data(provider, css, -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }

    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), config.url.c_str());
    gtk_widget_show_all(window);
    return {};
}

}  // namespace platform::shell
