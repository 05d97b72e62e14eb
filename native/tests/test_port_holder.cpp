// Naming the program that listens on the helper's usual port: real listening
// sockets held by child processes with names of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listening_child.hpp"
#include "platform/port_holder.hpp"

namespace {

using testutil::Address;
using Holder = testutil::ListeningChild;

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

TEST(PortHolder, NamesOnlyTheOneProgramKnownToHoldLoopback) {
    struct Listen {
        Address where;
        const char* name;
        bool shared = false;
    };
    struct Case {
        const char* label;
        std::vector<Listen> listeners;  // on one port, in this order
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // A v6-only socket on any IPv6 address leaves 127.0.0.1 free.
        {"v6-only any address alone", {{Address::AnyV6Only, "six-only"}}, std::nullopt},
        {"v6-only any address beside 127.0.0.1",
         {{Address::AnyV6Only, "six-only"}, {Address::Loopback, "port-holder"}},
         "port-holder"},
        // One socket held by two processes (handed down): neither is the
        // one program to close.
        {"a socket two processes hold", {{Address::Loopback, "shared-holder", true}}, std::nullopt},
        {"the service manager", {{Address::Loopback, "systemd"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Holder>> holders;
        std::uint16_t port = 0;
        for (const auto& l : c.listeners) {
            const testutil::ListeningChildOptions options{.port = port, .shared = l.shared};
            holders.push_back(std::make_unique<Holder>(l.where, l.name, options));
            ASSERT_NE(holders.back()->port, 0) << c.label << ": " << l.name;
            port = holders.back()->port;
        }
        EXPECT_EQ(platform::port_holder_name(port), c.expected) << c.label;
    }
}

TEST(PortHolder, KeepsQuietAboutAnotherUsersProgram) {
    if (::getuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
    Holder holder(Address::Loopback, "someone-else", {.uid = 65534});
    ASSERT_NE(holder.port, 0);
    EXPECT_EQ(platform::port_holder_name(holder.port), std::nullopt);
    // A v6-only listener of this user on the same port holds none of it.
    Holder beside(Address::AnyV6Only, "six-only", {.port = holder.port});
    ASSERT_NE(beside.port, 0);
    EXPECT_EQ(platform::port_holder_name(holder.port), std::nullopt);
}
