#include "platform/port_holder.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "util/utf8.hpp"

namespace platform {

namespace {

// More listeners than this on one port is not a case to name anyone in.
constexpr std::size_t kMaxListeners = 16;

// A listening TCP socket on the port, as the kernel's socket diagnostics
// report it.
struct Listener {
    std::uint8_t family = 0;
    std::array<std::uint32_t, 4> address{};  // each word in network order
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;
    std::optional<bool> v6only;  // reported for IPv6 sockets only
};

// Adds the listening TCP sockets of `family` on `port` to `out`. False when
// the kernel could not be asked or its answer was not understood, or there
// are too many to tell.
bool add_listeners(int family, std::uint16_t port, std::vector<Listener>& out) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return false;
    // The kernel answers at once; a wait beyond this is a fault.
    const timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    constexpr std::uint32_t kSeq = 1;
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = kSeq;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << TCP_LISTEN;
    ask.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return false;

    alignas(nlmsghdr) std::array<char, 32 * 1024> buf;
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (got <= 0) return false;
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != kSeq) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                // A dump that failed part-way says so in its end.
                int error = 0;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error)) std::memcpy(&error, NLMSG_DATA(h), sizeof error);
                return error == 0;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            inet_diag_msg msg;
            std::memcpy(&msg, NLMSG_DATA(h), sizeof msg);
            if (msg.idiag_state != TCP_LISTEN || ntohs(msg.id.idiag_sport) != port) continue;
            if (out.size() >= kMaxListeners) return false;
            Listener l;
            l.family = msg.idiag_family;
            std::memcpy(l.address.data(), msg.id.idiag_src, sizeof l.address);
            l.uid = msg.idiag_uid;
            l.inode = msg.idiag_inode;
            // The attributes after the message.
            const char* at = static_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof msg);
            const char* end = reinterpret_cast<const char*>(h) + h->nlmsg_len;
            while (end - at >= static_cast<std::ptrdiff_t>(sizeof(nlattr))) {
                nlattr a;
                std::memcpy(&a, at, sizeof a);
                if (a.nla_len < sizeof a || a.nla_len > end - at) break;
                if ((a.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && a.nla_len >= NLA_HDRLEN + 1)
                    l.v6only = at[NLA_HDRLEN] != 0;
                at += NLA_ALIGN(a.nla_len);
            }
            out.push_back(l);
        }
        if (left != 0) return false;
    }
}

// Whether the socket keeps 127.0.0.1 on its port from being bound: bound to
// it or to any address, IPv4 or, when not v6-only, IPv6. None when unclear.
std::optional<bool> blocks_loopback(const Listener& l) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (l.family == AF_INET) return l.address[0] == 0 || l.address[0] == loopback;
    if (l.family != AF_INET6) return std::nullopt;
    const auto& w = l.address;
    if (w[0] != 0 || w[1] != 0) return false;
    if (w[2] == htonl(0xffff) && w[3] == loopback) return true;
    if (w[2] != 0 || w[3] != 0) return false;
    // Any IPv6 address: takes 127.0.0.1 too only on a dual-stack socket.
    if (!l.v6only) return std::nullopt;
    return !*l.v6only;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool holds_one_of(const std::string& pid, const std::vector<std::string>& inodes) {
    const std::string fd_dir = "/proc/" + pid + "/fd";
    Dir dir(::opendir(fd_dir.c_str()));
    if (!dir) return false;
    std::array<char, 64> target{};
    while (const dirent* e = ::readdir(dir.get())) {
        if (!all_digits(e->d_name)) continue;
        const std::string link = fd_dir + "/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
        const std::string_view seen(target.data(), static_cast<std::size_t>(n));
        for (const auto& inode : inodes)
            if (seen == inode) return true;
    }
    return false;
}

std::string read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 256> buf{};
    in.read(buf.data(), buf.size());
    return std::string(buf.data(), static_cast<std::size_t>(in.gcount()));
}

// Printable text of a bounded length, cut at a character's edge.
std::string printable_name(std::string_view raw) {
    const std::string text = util::utf8_lossy(raw);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = util::decode_utf8_at(text, i);
        const std::string_view piece(text.data() + i, d.len);
        i += d.len;
        if (d.cp < 0x20 || d.cp == 0x7f || (d.cp >= 0x80 && d.cp < 0xa0)) continue;
        if (out.size() + piece.size() > kPortHolderNameMax) break;
        out += piece;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

// The process's command name; the kernel cuts it at 15 bytes, so a cut one
// is completed from the program file's name when that starts with it.
std::string process_name(const std::string& pid) {
    std::string comm = read_small("/proc/" + pid + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.size() == 15) {
        std::array<char, 4096> exe{};
        const std::string link = "/proc/" + pid + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe.data(), exe.size());
        if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
            std::string_view path(exe.data(), static_cast<std::size_t>(n));
            constexpr std::string_view deleted = " (deleted)";
            if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
            const auto slash = path.rfind('/');
            const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (base.starts_with(comm)) comm = std::string(base);
        }
    }
    return printable_name(comm);
}

}  // namespace

std::optional<std::string> port_holder_name(std::uint16_t port) {
    if (port == 0) return std::nullopt;
    std::vector<Listener> listeners;
    if (!add_listeners(AF_INET, port, listeners)) return std::nullopt;
    // Without IPv6 in the kernel there is nothing to ask about it.
    if (UniqueFd six(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); six.valid() || errno != EAFNOSUPPORT)
        if (!add_listeners(AF_INET6, port, listeners)) return std::nullopt;

    // The sockets that hold 127.0.0.1 there; when any of them is unclear or
    // another user's, who holds the port can't be told.
    const uid_t uid = ::getuid();
    std::vector<std::string> inodes;
    for (const auto& l : listeners) {
        const auto blocks = blocks_loopback(l);
        if (!blocks) return std::nullopt;
        if (!*blocks) continue;
        if (l.uid != uid || l.inode == 0) return std::nullopt;
        inodes.push_back("socket:[" + std::to_string(l.inode) + "]");
    }
    if (inodes.empty()) return std::nullopt;

    // Named only when one process holds them: a socket handed down to
    // others (a service manager's, inherited by what it starts) has no one
    // program to close.
    Dir proc(::opendir("/proc"));
    if (!proc) return std::nullopt;
    std::optional<std::string> holder;
    while (const dirent* e = ::readdir(proc.get())) {
        if (!all_digits(e->d_name)) continue;
        const std::string pid = e->d_name;
        if (!holds_one_of(pid, inodes)) continue;
        if (holder) return std::nullopt;
        holder = pid;
    }
    if (!holder) return std::nullopt;
    struct stat st {};
    if (::stat(("/proc/" + *holder).c_str(), &st) != 0 || st.st_uid != uid) return std::nullopt;
    std::string name = process_name(*holder);
    // The service manager holds sockets for services it starts on demand:
    // the program to close is not it.
    if (name.empty() || name == "systemd") return std::nullopt;
    return name;
}

}  // namespace platform
