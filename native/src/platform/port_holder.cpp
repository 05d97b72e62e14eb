#include "platform/port_holder.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace platform {

namespace {

// Bounds on what is read from /proc: its tables are the kernel's, yet a busy
// machine may have many sockets and processes.
constexpr std::size_t kMaxSocketLines = 1 << 20;
constexpr std::size_t kMaxListeners = 16;
constexpr std::size_t kMaxLineBytes = 512;

std::optional<std::uint32_t> hex32(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The words of an address as /proc prints them: each 32-bit word of the
// address in network order, printed as a number of this machine's order.
bool blocks_loopback(std::string_view address) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (address.size() == 8) {
        auto a = hex32(address);
        return a && (*a == 0 || *a == loopback);
    }
    if (address.size() != 32) return false;
    std::array<std::uint32_t, 4> w{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = hex32(address.substr(i * 8, 8));
        if (!v) return false;
        w[i] = *v;
    }
    if (w[0] != 0 || w[1] != 0) return false;
    const bool any = w[2] == 0 && w[3] == 0;
    const bool mapped = w[2] == htonl(0xffff) && w[3] == loopback;
    return any || mapped;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size() && out.size() < 12) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Inodes of listening sockets of this user on `port` that keep 127.0.0.1
// from being bound.
void listeners_in(const char* table, std::uint16_t port, uid_t uid, std::vector<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    for (std::size_t n = 0; n < kMaxSocketLines && inodes.size() < kMaxListeners && std::getline(in, line); ++n) {
        if (line.size() > kMaxLineBytes) continue;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        const auto f = fields(line);
        if (f.size() < 10 || f[3] != "0A") continue;
        const auto colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        auto local_port = hex32(f[1].substr(colon + 1));
        if (!local_port || *local_port != port || !blocks_loopback(f[1].substr(0, colon))) continue;
        unsigned long owner = 0;
        auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), owner);
        if (ec != std::errc() || owner != uid) continue;
        if (f[9] == "0") continue;
        inodes.push_back("socket:[" + std::string(f[9]) + "]");
    }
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
    const uid_t uid = ::getuid();
    std::vector<std::string> inodes;
    listeners_in("/proc/net/tcp", port, uid, inodes);
    listeners_in("/proc/net/tcp6", port, uid, inodes);
    if (inodes.empty()) return std::nullopt;

    Dir proc(::opendir("/proc"));
    if (!proc) return std::nullopt;
    while (const dirent* e = ::readdir(proc.get())) {
        if (!all_digits(e->d_name)) continue;
        const std::string pid = e->d_name;
        struct stat st {};
        if (::stat(("/proc/" + pid).c_str(), &st) != 0 || st.st_uid != uid) continue;
        if (!holds_one_of(pid, inodes)) continue;
        std::string name = process_name(pid);
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace platform
