/*
 * Reads a whole file as bytes and gives its content with ASCII whitespace trimmed from both ends;
 * none when the file can't be opened or holds only whitespace.
 */
#include "platform/machine_id.hpp"

#include <fstream>
#include <sstream>

namespace platform {

std::optional<std::string> machine_id_from(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    // An empty or all-whitespace file leaves b equal to e.
    if (b == e) return std::nullopt;
    return s.substr(b, e - b);
}

std::optional<std::string> machine_id() { return machine_id_from("/etc/machine-id"); }

}  // namespace platform
