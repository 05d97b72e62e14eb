// Child processes get their own pipes and nothing else of this process: no
// other descriptor (open or not close-on-exec) and no proxy settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/process.hpp"
#include "testutil.hpp"

using namespace std::chrono_literals;

namespace {

std::set<std::string> open_fds(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST(ChildProcesses, InheritOnlyTheirStandardStreams) {
    // Descriptors that a library may open without close-on-exec.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int plain_pipe[2];
    ASSERT_EQ(::pipe(plain_pipe), 0);
    auto child = platform::spawn_piped("/bin/sleep", {"30"});
    ASSERT_TRUE(child.ok()) << child.error().message;
    // The program has replaced the spawning copy once its name shows; its
    // dynamic loader then holds a library open for a moment, so only a
    // descriptor that stays counts.
    EXPECT_TRUE(testutil::eventually(
        [&] { return testutil::read_file("/proc/" + std::to_string(child->process.pid()) + "/comm") == "sleep\n"; }, 5s));
    const std::set<std::string> standard{"0", "1", "2"};
    testutil::eventually([&] { return open_fds(child->process.pid()) == standard; }, 2s);
    EXPECT_EQ(open_fds(child->process.pid()), standard);
    EXPECT_TRUE(child->process.kill().ok());
    EXPECT_TRUE(child->process.wait().ok());
    for (int fd : {pair[0], pair[1], plain_pipe[0], plain_pipe[1]}) ::close(fd);
}

TEST(ChildProcesses, GetNoProxySettings) {
    const char* proxies[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "Ftp_Proxy"};
    for (const char* name : proxies) ::setenv(name, "http://127.0.0.1:9", 1);
    ::setenv("BRELLOWIND_PROXY_TEST_KEPT", "proxy_value", 1);
    auto child = platform::spawn_piped("/usr/bin/env", {});
    for (const char* name : proxies) ::unsetenv(name);
    ASSERT_TRUE(child.ok()) << child.error().message;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->out.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(child->process.wait().ok());
    std::istringstream stream(out);
    std::vector<std::string> lines, names;
    for (std::string line; std::getline(stream, line);) {
        names.push_back(line.substr(0, line.find('=')));
        lines.push_back(line);
    }
    for (const char* name : proxies) EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    // The rest of the environment is passed on.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "BRELLOWIND_PROXY_TEST_KEPT=proxy_value"), 1) << out;
    EXPECT_EQ(std::count(names.begin(), names.end(), "PATH"), 1) << out;
}
