// Start-up pieces that need no display: the navigation policy and the
// main window's configuration.
#include <gtest/gtest.h>

#include <fstream>

#include "context.hpp"
#include "lib.hpp"
#include "testutil.hpp"

namespace {

// Records every address passed to open, in call order, before choosing the result. With fail set
// each call returns an error instead, so a test sees both what would have gone out and how a
// failed open is handled.
class RecordingOpener final : public platform::shell::Opener {
public:
    std::vector<std::string> opened;
    bool fail = false;
    util::Result<void> open(const std::string& address) override {
        opened.push_back(address);
        if (fail) return util::Error("no browser");
        return {};
    }
};

}  // namespace

TEST(NavigationPolicy, KeepsTheWindowOnTheHelperOrigin) {
    // The test keeps its own pointer to the opener that the shared state holds, so clearing opened
    // and setting fail later reach the calls navigation_policy makes through app.
    auto opener = std::make_shared<RecordingOpener>();
    auto state = std::make_shared<platform::shell::AppState>();
    state->context = std::make_shared<const AppContext>(generated_context());
    state->opener = opener;
    platform::shell::AppHandle app(state);

    struct Case {
        std::uint16_t port;
        std::string address;
        bool allow;
        std::string opened;  // empty: nothing opened
    } cases[] = {
        {47130, "http://127.0.0.1:47130/", true, ""},
        {47130, "http://127.0.0.1:47130/movies/1?x=1#top", true, ""},
        {47130, "https://127.0.0.1:47130/", true, ""},
        {51000, "http://127.0.0.1:51000/", true, ""},
        {51000, "http://127.0.0.1:47130/", false, "http://127.0.0.1:47130/"},
        {47130, "http://localhost:47130/", false, "http://localhost:47130/"},
        {47130, "http://127.0.0.1/", false, "http://127.0.0.1/"},
        {47130, "http://127.0.0.1:80/", false, "http://127.0.0.1/"},
        {80, "http://127.0.0.1:80/", false, "http://127.0.0.1/"},
        {47130, "about:blank", true, ""},
        {47130, "about:blank#x", false, ""},
        {47130, "about:blank?x", false, ""},
        {47130, "about:srcdoc", false, ""},
        {47130, "mailto:someone@example.com", false, ""},
        {47130, "file:///etc/passwd", false, ""},
        {47130, "data:text/html,hi", false, ""},
        {47130, "blob:http://127.0.0.1:47130/abc", false, ""},
        {47130, "https://example.com/page", false, "https://example.com/page"},
        {47130, "HTTPS://Example.COM/Page", false, "https://example.com/Page"},
    };
    for (const auto& c : cases) {
        // Clearing per case makes each check see only the calls of its own address.
        opener->opened.clear();
        auto url = platform::url::parse(c.address);
        // ASSERT stops here rather than dereference an address that failed to parse.
        ASSERT_TRUE(url) << c.address;
        EXPECT_EQ(navigation_policy(app, c.port, *url), c.allow) << c.address;
        if (c.opened.empty()) EXPECT_TRUE(opener->opened.empty()) << c.address;
        else EXPECT_EQ(opener->opened, std::vector<std::string>{c.opened}) << c.address;
    }

    // A failing opener still refuses the navigation.
    opener->fail = true;
    // The opener's error does not turn a refusal into an allow: the window still stays where it
    // is.
    EXPECT_FALSE(navigation_policy(app, 47130, *platform::url::parse("https://example.com/")));
}

TEST(MainWindow, FixedConfiguration) {
    auto cfg = main_window_config(51234);
    EXPECT_EQ(cfg.label, "main");
    EXPECT_EQ(cfg.url, "http://127.0.0.1:51234/");
    EXPECT_EQ(cfg.title, "Quorvellan");
    EXPECT_EQ(std::make_pair(cfg.width, cfg.height), std::make_pair(1280, 800));
    EXPECT_EQ(std::make_pair(cfg.min_width, cfg.min_height), std::make_pair(960, 600));
    EXPECT_EQ(cfg.background, std::optional<std::uint32_t>(0x1d1e2c));
}

// The page is painted on the processor only where GL can be nothing but
// Mesa's software renderer, and never against a choice already made.
TEST(MainWindow, PaintsOnTheProcessorOnlyWithoutAGpu) {
    // Each folder plays the part of /dev/dri; one-byte ordinary files are enough to make the node
    // names exist.
    testutil::TempDir none;  // a /dev/dri without nodes
    testutil::TempDir card;  // a display node but no render node
    std::ofstream(card.path / "card0").put('x');
    testutil::TempDir gpu;
    std::ofstream(gpu.path / "card0").put('x');
    std::ofstream(gpu.path / "renderD128").put('x');
    const std::string missing = (none.path / "absent").string();
    struct Case {
        const char* chosen;
        const char* software;
        std::string dri;
        bool processor;
    } cases[] = {
        {nullptr, nullptr, missing, true},
        {nullptr, nullptr, none.path.string(), true},
        {nullptr, nullptr, card.path.string(), true},
        {nullptr, nullptr, gpu.path.string(), false},
        {nullptr, "1", gpu.path.string(), true},
        {nullptr, "0", gpu.path.string(), false},
        {nullptr, "", gpu.path.string(), false},
        {"0", nullptr, missing, false},
        {"1", "1", missing, false},
    };
    // A set chosen value always gives false here. Without one, software "1" forces painting on the
    // processor, while "0" or empty with a render node does not, and no renderD node (missing
    // folder, empty folder or card0 only) gives true.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::shell::paint_on_processor(c.chosen, c.software, c.dri), c.processor)
            << "chosen " << (c.chosen ? c.chosen : "-") << ", software " << (c.software ? c.software : "-") << ", " << c.dri;
    }
}
