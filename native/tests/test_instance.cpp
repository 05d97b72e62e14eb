// One program per user: the lock and socket in the data folder that a
// second start finds and asks to raise the running window.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>

#include <atomic>
#include <thread>

#include "platform/instance.hpp"
#include "testutil.hpp"

using namespace std::chrono_literals;
namespace instance = platform::instance;

namespace {

// Serves the requests of `primary` on a thread of its own, as the window's
// event loop does, keeping the startup ids it was given.
struct Serving {
    instance::Primary& primary;
    std::atomic<bool> stop{false};
    std::vector<std::string> ids;
    std::mutex mutex;
    std::thread thread;
    explicit Serving(instance::Primary& p) : primary(p) {
        thread = std::thread([this] {
            while (!stop) {
                pollfd fd{primary.listener(), POLLIN, 0};
                if (::poll(&fd, 1, 50) <= 0) continue;
                if (auto id = primary.take_request()) {
                    std::lock_guard lock(mutex);
                    ids.push_back(*id);
                }
            }
        });
    }
    ~Serving() {
        stop = true;
        thread.join();
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return ids;
    }
};

}  // namespace

TEST(SingleInstance, ASecondStartAsksTheFirstToRaiseItsWindow) {
    testutil::TempDir dir;
    const auto folder = dir.path / "Quorvellan";
    auto first = instance::claim(folder, "");
    ASSERT_EQ(first.outcome, instance::Outcome::First) << first.detail;
    ASSERT_GE(first.primary->listener(), 0);
    // Only the user may reach the socket.
    struct stat st{};
    ASSERT_EQ(::stat((folder / "instance.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        Serving serving(*first.primary);
        // Startup ids travel as printable ASCII only, and bounded.
        struct Case {
            std::string given, passed;
        };
        const std::vector<Case> cases = {
            {"", ""},
            {"gnome-shell/brellowind/1234-0-host_TIME56789", "gnome-shell/brellowind/1234-0-host_TIME56789"},
            {"a b\tc\xff", "abc"},
            {std::string(1000, 'x'), std::string(256, 'x')},
        };
        for (const auto& c : cases) {
            auto again = instance::claim(folder, c.given);
            EXPECT_EQ(again.outcome, instance::Outcome::Raised) << again.detail;
            EXPECT_FALSE(again.primary);
        }
        // The answer goes out before the serving thread keeps the id.
        auto ids = serving.taken();
        for (int i = 0; i < 100 && ids.size() < cases.size(); ++i) {
            std::this_thread::sleep_for(50ms);
            ids = serving.taken();
        }
        ASSERT_EQ(ids.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ids[i], cases[i].passed) << i;
    }
    // Nobody answers (a running program that hangs): the start ends
    // within its wait instead of opening a second window.
    const auto t0 = std::chrono::steady_clock::now();
    auto unanswered = instance::claim(folder, "", 500ms);
    EXPECT_EQ(unanswered.outcome, instance::Outcome::Unanswered);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Once the first ends, the next start is the first again, over the
    // socket file that was left behind.
    first.primary.reset();
    auto next = instance::claim(folder, "");
    EXPECT_EQ(next.outcome, instance::Outcome::First) << next.detail;
    ASSERT_TRUE(next.primary);
    Serving serving(*next.primary);
    EXPECT_EQ(instance::claim(folder, "x").outcome, instance::Outcome::Raised);
}

TEST(SingleInstance, EachDataFolderHasItsOwnProgram) {
    testutil::TempDir dir;
    auto one = instance::claim(dir.path / "one", "");
    auto two = instance::claim(dir.path / "two", "");
    EXPECT_EQ(one.outcome, instance::Outcome::First);
    EXPECT_EQ(two.outcome, instance::Outcome::First);
}

TEST(SingleInstance, AnythingButARaiseRequestIsIgnored) {
    testutil::TempDir dir;
    auto first = instance::claim(dir.path, "");
    ASSERT_EQ(first.outcome, instance::Outcome::First);
    for (const std::string text : {"", "hello\n", "raise without an end"}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (dir.path / "instance.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        EXPECT_FALSE(first.primary->take_request()) << text;
        ::close(fd);
    }
}
