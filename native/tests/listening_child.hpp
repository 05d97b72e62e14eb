// A child process with a name of its own that listens on a loopback port
// and waits to be killed: another program holding a port, for the tests of
// naming it.
#pragma once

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

namespace testutil {

// Loopback and OtherLoopback bind two different loopback addresses; the V6 choices bind the IPv6
// any address, with or without IPV6_V6ONLY.
enum class Address { Loopback, AnyV4, AnyV6, AnyV6Only, OtherLoopback };

struct ListeningChildOptions {
    // The same number is given to setgid and then setuid; if either fails, the child exits with 2
    // and port stays 0.
    std::optional<uid_t> uid;  // taken before it listens
    std::uint16_t port = 0;    // 0: a free one
    bool shared = false;       // a second process of its own holds the socket too
};

struct ListeningChild {
    pid_t pid = -1;
    std::uint16_t port = 0;  // 0 when it could not listen

    // Forks a child that reports its bound port through the pipe; the parent blocks until the port
    // comes or the pipe reaches EOF. Any failure in the child (exit 2 to 5) therefore leaves port
    // at 0 while pid stays set.
    ListeningChild(Address where, const char* name, ListeningChildOptions options = {}) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        // PR_SET_PDEATHSIG makes the child die if the test process dies, so no listener outlives
        // it.
        if (pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // setgid comes first because once the uid has dropped from root, changing the group is
            // no longer allowed.
            if (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) ::_exit(2);
            ::prctl(PR_SET_NAME, name);
            const bool v6 = where == Address::AnyV6 || where == Address::AnyV6Only;
            const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            sockaddr_storage storage{};
            socklen_t len = 0;
            if (v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_any;
                a->sin6_port = htons(options.port);
                // AnyV6 sets IPV6_V6ONLY to 0 so the socket also takes IPv4 connections; AnyV6Only
                // sets it to 1.
                const int only = where == Address::AnyV6Only;
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&storage);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(where == Address::AnyV4           ? INADDR_ANY
                                           : where == Address::OtherLoopback ? 0x7f000002
                                                                             : INADDR_LOOPBACK);
                a->sin_port = htons(options.port);
                len = sizeof *a;
            }
            // This also catches a failed socket(). A port already in use makes bind fail and gives
            // exit 3.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 1) != 0)
                ::_exit(3);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
            // getsockname turns a requested port of 0 into the port the kernel picked.
            const std::uint16_t port =
                ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
            // The fork comes before the write, so by the time the parent learns the port, both
            // processes hold the socket.
            if (options.shared) {
                // The second holder exists, socket and all, once fork returns.
                const pid_t second = ::fork();
                if (second < 0) ::_exit(5);
                if (second == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    for (;;) ::pause();
                }
            }
            // The port is written only after listen succeeds, so the constructor returns while the
            // port is already accepting.
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        std::uint16_t got = 0;
        ssize_t n;
        // Retries after a signal; EOF (the child exited, and the parent closed its own write end)
        // or a short read leaves port at 0.
        do n = ::read(ready[0], &got, sizeof got);
        while (n < 0 && errno == EINTR);
        ::close(ready[0]);
        if (n == sizeof got) port = got;
    }
    // A pid of -1 (pipe or fork failed) is skipped. Killing and reaping the first child is enough,
    // because the second holder dies through its own PDEATHSIG.
    ~ListeningChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // No copies, so only one object ever kills and reaps the pid.
    ListeningChild(const ListeningChild&) = delete;
    ListeningChild& operator=(const ListeningChild&) = delete;
};

}  // namespace testutil
