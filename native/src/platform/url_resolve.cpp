#include "platform/url_resolve.hpp"

#include <algorithm>
#include <string>

namespace platform::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The scheme of an absolute reference (lower case), or none.
std::optional<std::string> scheme_of(std::string_view ref) {
    if (ref.empty() || !is_alpha(ref[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < ref.size() && is_scheme_char(ref[i])) ++i;
    if (i == ref.size() || ref[i] != ':') return std::nullopt;
    std::string s(ref.substr(0, i));
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "scheme://userinfo@host:port" of the base, or "scheme:" without authority.
std::string origin_part(const Url& base) {
    std::string out = base.scheme + ":";
    if (base.has_authority) {
        out += "//";
        if (base.has_userinfo) out += base.userinfo + "@";
        out += base.host;
        if (base.port) out += ":" + std::to_string(*base.port);
    }
    return out;
}

std::string without_fragment(const Url& base) {
    Url u = base;
    u.fragment.reset();
    return u.text();
}

// Resolves a reference that has no scheme of its own.
std::optional<Url> resolve_relative(const Url& base, std::string ref) {
    const bool special = is_special(base.scheme);
    if (special) {
        auto stop = std::min(ref.find_first_of("?#"), ref.size());
        std::replace(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(stop), '\\', '/');
    }
    if (!ref.empty() && ref.front() == '#') return parse(without_fragment(base) + ref);
    // An opaque path ("mailto:x") has no place to put a relative reference.
    if (!base.hierarchical_path()) return std::nullopt;
    if (ref.empty()) return parse(without_fragment(base));
    if (ref.rfind("//", 0) == 0) return parse(base.scheme + ":" + ref);
    if (ref.front() == '/') return parse(origin_part(base) + ref);
    if (ref.front() == '?') {
        Url u = base;
        u.query.reset();
        u.fragment.reset();
        return parse(u.text() + ref);
    }
    std::string dir = base.path;
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    return parse(origin_part(base) + dir + ref);
}

}  // namespace

std::optional<Url> resolve(const Url& base, std::string_view reference) {
    // The same clean-up as parsing: outer controls and blanks go, and so do
    // tabs and line breaks anywhere.
    while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
    while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
    std::string ref;
    ref.reserve(reference.size());
    for (char c : reference)
        if (c != '\t' && c != '\n' && c != '\r') ref += c;

    if (auto scheme = scheme_of(ref)) {
        std::string rest = ref.substr(scheme->size() + 1);
        // "http:seg.ts" against an http base is relative, as in browsers.
        if (is_special(*scheme) && *scheme == base.scheme) {
            std::string head = rest.substr(0, 2);
            std::replace(head.begin(), head.end(), '\\', '/');
            if (head != "//") return resolve_relative(base, rest);
        }
        return parse(ref);
    }
    return resolve_relative(base, std::move(ref));
}

}  // namespace platform::url
