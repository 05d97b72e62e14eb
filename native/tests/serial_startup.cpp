// Start-up of the real program and the fixed helper port. These run one at a
// time: they need port 47130 and, for the window, the display of xvfb-run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "context.hpp"
#include "server/helper.hpp"
#include "testutil.hpp"

// The POSIX process environment; env_with builds each child's environment from it.
extern char** environ;
using namespace std::chrono_literals;

namespace {

// A child process with its output in a file; killed and reaped on scope exit.
struct Child {
    // -1 when posix_spawn failed or after wait_exit reaped the child. The destructor kills only
    // when pid is above 0.
    pid_t pid = -1;
    std::filesystem::path out;
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& output)
        : out(output) {
        // The pointers point into the caller's strings, which outlive the posix_spawn call. Both
        // arrays end with nullptr as execve requires.
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // fd 1 must be opened on the output file before dup2 copies it to 2, so stdout and stderr
        // share one file. stdin reads /dev/null.
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // No PATH search, so argv[0] must be a path. envp replaces the whole environment, so the
        // child sees only what env_with returned.
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Exit status, or -1 when it did not end within the limit.
    int wait_exit(std::chrono::milliseconds limit) {
        // Polls with WNOHANG every 20 ms. A death by signal is reported as 128 plus its number,
        // e.g. SIGKILL (9) gives 137. On timeout pid stays set, so the destructor still kills the
        // child.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Copies environ, leaving out each variable named in drop and each one an extra entry sets again,
// then appends the extras. For example, extra "LOCALAPPDATA=/t" removes an existing
// "LOCALAPPDATA=..." through the prefix "LOCALAPPDATA=".
std::vector<std::string> env_with(std::initializer_list<std::string> extra, std::initializer_list<std::string> drop = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        bool skip = false;
        for (const auto& d : drop)
            if (s.rfind(d + "=", 0) == 0) skip = true;
        for (const auto& x : extra)
            if (s.rfind(x.substr(0, x.find('=') + 1), 0) == 0) skip = true;
        if (!skip) env.push_back(s);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A loopback listener on port, or -1. The tests use it to hold the helper's fixed port.
int listen_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the shell command writes to stdout. It is empty when popen fails or the command
// prints nothing.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

TEST(Startup, TakenPortMovesTheHelperAndIsLogged) {
    testutil::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    // While blocker listens on 47130, the helper has to choose another port.
    int blocker = listen_on(server::kHelperPort);
    ASSERT_GE(blocker, 0) << "port 47130 is in use by something else";

    auto port = server::start_helper_server(testutil::test_app());
    ASSERT_TRUE(port.ok());
    EXPECT_NE(*port, server::kHelperPort);
    const std::string log = testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log");
    // The line must start a log line: a number, a space, then the sentence naming 47130 and the
    // port actually used, ending in a newline.
    EXPECT_TRUE(std::regex_search(log, std::regex("^\\d+ port 47130 was taken; using " + std::to_string(*port) +
                                                  ", so saved sign-in and playlists are not available this time\n")))
        << log;
    // The moved helper still answers "/" with 200.
    EXPECT_EQ(testutil::http_get(*port, "/", "127.0.0.1:" + std::to_string(*port)).status, 200);
    ::close(blocker);
}

TEST(Startup, WithoutADisplayTheProgramStopsWithStatus101) {
    testutil::TempDir dir;
    // DISPLAY and WAYLAND_DISPLAY are left out of the child's environment. With no display it must
    // exit with status 101 within 30 s and print the start failure.
    Child child({BRELLOWIND_EXE}, env_with({"LOCALAPPDATA=" + dir.path.string()}, {"DISPLAY", "WAYLAND_DISPLAY"}),
                dir.path / "out.txt");
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.wait_exit(30s), 101);
    EXPECT_NE(testutil::read_file(dir.path / "out.txt").find("Quorvellan could not start"), std::string::npos);
}

TEST(Startup, OpensTheWindowOnTheHelper) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "this test needs a display: run it under xvfb-run";
    testutil::TempDir dir;
    Child child({BRELLOWIND_EXE}, env_with({"LOCALAPPDATA=" + dir.path.string()}), dir.path / "out.txt");
    ASSERT_GT(child.pid, 0);

    // The helper is on 47130 unless the log says it had to move.
    auto port_now = [&]() -> std::uint16_t {
        // Reads the log again on each call, because the "was taken" line may appear only after the
        // first tries.
        std::smatch m;
        std::string log = testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log");
        if (std::regex_search(log, m, std::regex("port 47130 was taken; using (\\d+)")))
            return static_cast<std::uint16_t>(std::stoi(m[1]));
        return server::kHelperPort;
    };
    std::uint16_t port = 0;
    // Polls for up to 60 s. The port is looked up again on each try, in case the log names a moved
    // port by then.
    ASSERT_TRUE(testutil::eventually(
        [&] {
            port = port_now();
            return testutil::http_get(port, "/", "127.0.0.1:" + std::to_string(port)).status == 200;
        },
        60s))
        << testutil::read_file(dir.path / "out.txt");
    std::string windows;
    EXPECT_TRUE(testutil::eventually(
        [&] {
            // Searches window titles by the exact regex; the output is one window id per line, and
            // empty when none matches.
            windows = run_command("xdotool search --name '^Quorvellan$' 2>/dev/null");
            return !windows.empty();
        },
        30s))
        << testutil::read_file(dir.path / "out.txt");

    // The embedded page runs in the window: its log script reports the start...
    const auto log_path = dir.path / "Quorvellan" / "Logs" / "app.log";
    EXPECT_TRUE(testutil::eventually(
        [&] { return testutil::read_file(log_path).find(" page start: Mozilla/5.0") != std::string::npos; }, 30s))
        << testutil::read_file(log_path);
    // ...and the window shows it: a screenshot of the window is not one flat colour.
    const auto shot = dir.path / "window.png";
    // Only the first window id found is captured.
    const std::string window_id = windows.substr(0, windows.find('\n'));
    std::string colours;
    EXPECT_TRUE(testutil::eventually(
        [&] {
            // Captures the window to PNG, then identify's %k prints the count of unique colours.
            // Error text printed instead reads as 0 through atoi and fails the check.
            run_command("import -window " + window_id + " " + shot.string() + " 2>/dev/null");
            colours = run_command("identify -format %k " + shot.string() + " 2>&1");
            return std::atoi(colours.c_str()) > 1;
        },
        30s))
        << "unique colours: " << colours;
    EXPECT_EQ(child.wait_exit(0ms), -1) << "the program ended early";
}
