// One program per user: the lock and socket in the data folder that a
// second start finds and asks to raise the running window.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <atomic>
#include <thread>

#include "platform/instance.hpp"
#include "platform/process.hpp"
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
                pollfd fd{primary.watch_fd(), POLLIN, 0};
                if (::poll(&fd, 1, 50) <= 0) continue;
                auto taken = primary.take_requests();
                std::lock_guard lock(mutex);
                ids.insert(ids.end(), taken.begin(), taken.end());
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

// A connection to the socket made without blocking; -1 when the socket's
// queue is full (or it cannot be reached).
int connect_to(const std::filesystem::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

// Whether the program closed connection `fd` within `limit`, having
// written nothing to it.
bool closed_unanswered(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);  // reset when closed with unread data
}

// A second start of the real program with its data folder in `base`.
struct Ended {
    int status = -1;  // -1: still running after the limit, then killed
    std::string said;
    std::chrono::steady_clock::duration took{};
};
Ended start_again(const std::filesystem::path& base) {
    ::setenv("LOCALAPPDATA", base.c_str(), 1);
    Ended out;
    const auto t0 = std::chrono::steady_clock::now();
    auto child = platform::spawn_piped(BRELLOWIND_EXE, {});
    if (!child.ok()) return out;
    auto status = child->process.wait_for(60s);
    out.took = std::chrono::steady_clock::now() - t0;
    if (status.ok() && *status && WIFEXITED(**status)) out.status = WEXITSTATUS(**status);
    char buf[4096];
    ssize_t n;
    while (out.status >= 0 && (n = ::read(child->err.get(), buf, sizeof buf)) > 0) out.said.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

TEST(SingleInstance, ASecondStartAsksTheFirstToRaiseItsWindow) {
    testutil::TempDir dir;
    const auto folder = dir.path / "Quorvellan";
    auto first = instance::claim(folder, "");
    ASSERT_EQ(first.outcome, instance::Outcome::First) << first.detail;
    ASSERT_GE(first.primary->watch_fd(), 0);
    EXPECT_EQ(first.detail, "");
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
    Serving serving(*first.primary);
    // Each is closed unanswered: at once, or once its time (2 s) is out.
    for (const std::string& text :
         std::vector<std::string>{"", "hello\n", "raise without an end", "raise " + std::string(600, 'x')}) {
        int fd = connect_to(dir.path / "instance.sock");
        ASSERT_GE(fd, 0);
        if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closed_unanswered(fd, 30s)) << text;
        ::close(fd);
    }
    EXPECT_TRUE(serving.taken().empty());
    EXPECT_EQ(instance::claim(dir.path, "").outcome, instance::Outcome::Raised);
}

// The window's loop wakes for a start only when there is something to do:
// not again and again while one says nothing, and once more when its time
// is out, to put it out.
TEST(SingleInstance, TheWatchWakesOnlyWhenThereIsSomethingToDo) {
    testutil::TempDir dir;
    auto first = instance::claim(dir.path, "");
    ASSERT_EQ(first.outcome, instance::Outcome::First);
    const int watch = first.primary->watch_fd();
    auto ready = [&](std::chrono::milliseconds limit) {
        pollfd p{watch, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    };
    int silent = connect_to(dir.path / "instance.sock");
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(ready(10s));
    EXPECT_TRUE(first.primary->take_requests().empty());
    EXPECT_FALSE(ready(500ms)) << "the watch stays ready while the start says nothing";
    // Its time (2 s) runs out: the watch wakes, and the start is put out.
    ASSERT_TRUE(ready(30s));
    EXPECT_TRUE(first.primary->take_requests().empty());
    EXPECT_TRUE(closed_unanswered(silent, 0ms));
    EXPECT_FALSE(ready(500ms));
    ::close(silent);
}

// Local processes that connect and say nothing, over and over, while a real
// start asks: the window's loop is never held, so the start is answered
// within its wait, every time.
TEST(SingleInstance, SilentConnectionsDoNotHoldARaise) {
    testutil::TempDir dir;
    auto first = instance::claim(dir.path, "");
    ASSERT_EQ(first.outcome, instance::Outcome::First);
    Serving serving(*first.primary);
    const auto socket = dir.path / "instance.sock";
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    std::thread silent([&] {
        std::vector<int> fds;
        while (!stop) {
            // Keeps 48 connected, more than the program reads at a time.
            while (fds.size() < 48) {
                int fd = connect_to(socket);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            for (auto it = fds.begin(); it != fds.end();) {
                if (closed_unanswered(*it, 0ms)) {
                    ::close(*it);
                    it = fds.erase(it);
                    ++dropped;
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        for (int fd : fds) ::close(fd);
    });
    // The silent ones come and are put out.
    ASSERT_TRUE(testutil::eventually([&] { return dropped > 48; }, 30s)) << dropped;
    // Within 2 s, all told: the program used to read the silent ones one
    // after another, 0.3 s each, while the start waited in the queue.
    for (const std::string id : {"one", "two", "three"}) {
        auto again = instance::claim(dir.path, id, 2s);
        EXPECT_EQ(again.outcome, instance::Outcome::Raised) << id << ": " << again.detail;
    }
    const int before = dropped;
    EXPECT_TRUE(testutil::eventually([&] { return dropped > before; }, 30s)) << "the silent ones stopped coming";
    stop = true;
    silent.join();
    EXPECT_TRUE(testutil::eventually([&] { return serving.taken().size() == 3; }, 10s));
    EXPECT_EQ(serving.taken(), (std::vector<std::string>{"one", "two", "three"}));
}

// A running program that hangs: it never takes a connection, and its queue
// is full. A second start still ends within its wait, as not answered.
TEST(SingleInstance, AHungProgramDoesNotHoldASecondStart) {
    testutil::TempDir dir;
    const auto folder = dir.path / "Quorvellan";
    auto first = instance::claim(folder, "");
    ASSERT_EQ(first.outcome, instance::Outcome::First);
    std::vector<int> queued;
    for (int fd; queued.size() < 100 && (fd = connect_to(folder / "instance.sock")) >= 0;) queued.push_back(fd);
    ASSERT_LT(queued.size(), 100u) << "the queue never filled";
    auto asked = std::async(std::launch::async, [&] { return instance::claim(folder, "", 1s).outcome; });
    const bool ended = asked.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the second start waits for ever on the full queue";
    if (ended) {
        EXPECT_EQ(asked.get(), instance::Outcome::Unanswered);
        // The real program, with its own 5 s wait.
        const auto again = start_again(dir.path);
        EXPECT_EQ(again.status, 1) << again.said;
        EXPECT_LT(again.took, 20s);
        EXPECT_NE(again.said.find("already running but does not answer"), std::string::npos) << again.said;
    }
    first.primary.reset();  // lets a start that still waits go
    for (int fd : queued) ::close(fd);
}

// A lock that is not a plain file of its own (a link planted there, a
// directory, a pipe) is refused, said plainly, and nothing is made through
// it.
TEST(SingleInstance, ALockThatIsNotARegularFileIsRefused) {
    testutil::TempDir dir;
    const auto folder = dir.path / "Quorvellan";
    const auto lock = folder / "instance.lock";
    const auto target = dir.path / "elsewhere";
    const std::string not_regular = lock.string() + " is not a regular file: remove it";
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a link to nothing", [&] { std::filesystem::create_symlink(target, lock); }, not_regular},
        {"a link to a file", [&] {
             std::ofstream(target) << "kept";
             std::filesystem::create_symlink(target, lock);
         }, not_regular},
        {"a hard link to a file", [&] {
             std::ofstream(target) << "kept";
             std::filesystem::create_hard_link(target, lock);
         }, lock.string() + " has other names (hard links): remove it"},
        {"a directory", [&] { std::filesystem::create_directory(lock); }, not_regular},
        {"a pipe", [&] { ::mkfifo(lock.c_str(), 0600); }, not_regular},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::remove(target);
        std::filesystem::create_directories(folder);
        c.plant();
        const bool had_target = std::filesystem::exists(target);
        auto claimed = instance::claim(folder, "");
        EXPECT_EQ(claimed.outcome, instance::Outcome::Unchecked) << c.name;
        EXPECT_FALSE(claimed.primary) << c.name;
        EXPECT_EQ(claimed.detail, c.says) << c.name;
        EXPECT_EQ(std::filesystem::exists(target), had_target) << c.name;
        if (had_target) {
            EXPECT_EQ(testutil::read_file(target), "kept") << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "instance.sock")) << c.name;
    }
}

// A running program that could not make its socket says why; a later start
// tells that at once, apart from a program that does not answer.
TEST(SingleInstance, ARunningProgramWithoutItsSocketIsToldAtOnce) {
    testutil::TempDir dir;
    const auto folder = dir.path / "Quorvellan";
    std::filesystem::create_directories(folder / "instance.sock" / "left");
    auto first = instance::claim(folder, "");
    ASSERT_EQ(first.outcome, instance::Outcome::First);
    EXPECT_EQ(first.primary->watch_fd(), -1);
    EXPECT_EQ(first.detail, "could not make the socket " + (folder / "instance.sock").string() + ": Is a directory");
    EXPECT_TRUE(std::filesystem::exists(folder / "instance.sock" / "left"));
    // Well before a wait that would otherwise run out.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(instance::claim(folder, "", 60s).outcome, instance::Outcome::NoSocket);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    const auto again = start_again(dir.path);
    EXPECT_EQ(again.status, 1) << again.said;
    EXPECT_NE(again.said.find("already running but has no socket"), std::string::npos) << again.said;

    // A folder whose socket path is too long for a socket: the same.
    const auto deep = dir.path / std::string(60, 'd') / std::string(60, 'e');
    auto far = instance::claim(deep, "");
    ASSERT_EQ(far.outcome, instance::Outcome::First);
    EXPECT_EQ(far.primary->watch_fd(), -1);
    EXPECT_NE(far.detail.find("too long"), std::string::npos) << far.detail;
    EXPECT_EQ(instance::claim(deep, "", 60s).outcome, instance::Outcome::NoSocket);
}
