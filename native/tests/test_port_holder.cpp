// Naming the program that listens on the helper's usual port, from /proc:
// real listening sockets held by child processes with names of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/port_holder.hpp"

namespace {

enum class Address { Loopback, AnyV4, AnyV6, OtherLoopback };

// A child process that renames itself, listens on a free port and waits to
// be killed; `uid` other than the test's own is taken before it listens.
struct Holder {
    pid_t pid = -1;
    std::uint16_t port = 0;

    Holder(Address where, const char* name, std::optional<uid_t> uid = std::nullopt) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
            ::prctl(PR_SET_NAME, name);
            const bool v6 = where == Address::AnyV6;
            const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            sockaddr_storage storage{};
            socklen_t len = 0;
            if (v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_any;
                const int off = 0;
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&storage);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(where == Address::AnyV4           ? INADDR_ANY
                                           : where == Address::OtherLoopback ? 0x7f000002
                                                                             : INADDR_LOOPBACK);
                len = sizeof *a;
            }
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 1) != 0)
                ::_exit(3);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
            const std::uint16_t port =
                ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        std::uint16_t got = 0;
        ssize_t n;
        do n = ::read(ready[0], &got, sizeof got);
        while (n < 0 && errno == EINTR);
        ::close(ready[0]);
        if (n == sizeof got) port = got;
    }
    ~Holder() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST(PortHolder, NamesTheListenerOfThisUserThatKeepsLoopbackFromBeingBound) {
    struct Case {
        const char* label;
        Address where;
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"127.0.0.1", Address::Loopback, "port-holder", "port-holder"},
        {"any IPv4 address", Address::AnyV4, "wide-holder", "wide-holder"},
        {"any IPv6 address, dual stack", Address::AnyV6, "six-holder", "six-holder"},
        // Another loopback address leaves 127.0.0.1 free: not the holder.
        {"127.0.0.2", Address::OtherLoopback, "beside-holder", std::nullopt},
        // A name is text for the page: control characters go.
        {"a name with control characters", Address::Loopback, "bad\x1b[2J\nname", "bad[2Jname"},
    };
    for (const auto& c : cases) {
        Holder holder(c.where, c.name);
        ASSERT_NE(holder.port, 0) << c.label;
        EXPECT_EQ(platform::port_holder_name(holder.port), c.expected) << c.label;
    }
}

TEST(PortHolder, CompletesACutCommandNameFromTheProgramFile) {
    // The kernel keeps 15 bytes of a command name; this test program's own
    // name is longer, and its socket is found in its own descriptors.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(platform::port_holder_name(ntohs(addr.sin_port)), std::string(program_invocation_short_name));
    ::close(fd);
    // Closed: nobody holds it.
    EXPECT_EQ(platform::port_holder_name(ntohs(addr.sin_port)), std::nullopt);
}

TEST(PortHolder, KeepsQuietAboutAnotherUsersProgram) {
    if (::getuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
    Holder holder(Address::Loopback, "someone-else", 65534);
    ASSERT_NE(holder.port, 0);
    EXPECT_EQ(platform::port_holder_name(holder.port), std::nullopt);
}
