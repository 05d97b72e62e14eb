#include "platform/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace platform::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }

int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_escape(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

void append_escaped(std::string& out, unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

enum class Part { path, query, special_query, fragment, userinfo, host };

// What may stand unescaped: the URL Standard's sets, narrowed to what
// RFC 3986 (and so Boost) accepts in that component.
bool allowed(Part part, unsigned char c) {
    if (is_alnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '(': case ')': case '*': case '+': case ',':
            return true;
        case '\'':
            return part != Part::special_query;
        case ';': case '=':
            return part != Part::userinfo;
        case ':': case '@':
            return part != Part::userinfo && part != Part::host;
        case '/': case '?':
            return part != Part::userinfo && part != Part::host && (c == '/' || part != Part::path);
        default:
            return false;
    }
}

// Valid escapes stay; a stray "%" becomes "%25" since Boost rejects it.
std::string encode(std::string_view s, Part part) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c == '%' && valid_escape(s, i)) || allowed(part, c)) out += static_cast<char>(c);
        else append_escaped(out, c);
    }
    return out;
}

bool forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_byte(unsigned char c) {
    return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    auto l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments of a path that starts with "/".
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::string_view rest = path.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        bool last = slash == std::string_view::npos;
        auto seg = rest.substr(0, slash);
        if (is_double_dot(seg)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(seg);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string result;
    for (auto seg : out) {
        result += '/';
        result += seg;
    }
    return result.empty() ? "/" : result;
}

std::string serialise(const Url& u, std::string_view host) {
    std::string out = u.scheme + ":";
    if (u.has_authority) {
        out += "//";
        if (u.has_userinfo) out += u.userinfo + "@";
        out += host;
        if (u.port) out += ":" + std::to_string(*u.port);
    } else if (u.path.rfind("//", 0) == 0) {
        // Without this the path would read back as an authority.
        out += "/.";
    }
    out += u.path;
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

}  // namespace

std::string Url::text() const { return serialise(*this, host); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Url> parse(std::string_view text) {
    // Browsers drop surrounding controls/spaces and every tab and line break.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string in;
    in.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    if (in.empty() || !is_alpha(in[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < in.size() &&
           (is_alnum(in[colon]) || in[colon] == '+' || in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon == in.size() || in[colon] != ':') return std::nullopt;

    Url u;
    u.scheme = lower(std::string_view(in).substr(0, colon));
    const bool special = is_special(u.scheme);
    const bool file = u.scheme == "file";
    std::string rest = in.substr(colon + 1);
    if (special) {
        auto stop = std::min(rest.find_first_of("?#"), rest.size());
        std::replace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(stop), '\\', '/');
    }

    std::string_view r = rest;
    auto take_authority = [&r] {
        auto end = std::min(r.find_first_of("/?#"), r.size());
        auto a = r.substr(0, end);
        r.remove_prefix(end);
        return a;
    };
    std::optional<std::string_view> authority;
    if (special && !file) {
        // "http:h", "http:///h" and "http://h" all name host h.
        while (!r.empty() && r.front() == '/') r.remove_prefix(1);
        authority = take_authority();
    } else if (r.substr(0, 2) == "//") {
        r.remove_prefix(2);
        authority = take_authority();
    } else if (file) {
        authority = std::string_view();
    }

    auto path_end = std::min(r.find_first_of("?#"), r.size());
    std::string_view path_raw = r.substr(0, path_end);
    r.remove_prefix(path_end);
    std::optional<std::string_view> query_raw, fragment_raw;
    if (!r.empty() && r.front() == '?') {
        auto hash = std::min(r.find('#'), r.size());
        query_raw = r.substr(1, hash - 1);
        r.remove_prefix(hash);
    }
    if (!r.empty() && r.front() == '#') fragment_raw = r.substr(1);

    std::string boost_host;
    if (authority) {
        u.has_authority = true;
        std::string_view hostport = *authority;
        if (!file) {
            auto at = hostport.rfind('@');
            if (at != std::string_view::npos) {
                auto info = hostport.substr(0, at);
                hostport.remove_prefix(at + 1);
                if (hostport.empty()) return std::nullopt;
                auto sep = info.find(':');
                u.userinfo = encode(info.substr(0, sep), Part::userinfo);
                if (sep != std::string_view::npos) {
                    auto password = encode(info.substr(sep + 1), Part::userinfo);
                    if (!password.empty()) u.userinfo += ":" + password;
                }
                u.has_userinfo = !u.userinfo.empty();
            }
        }

        std::string_view host = hostport, port;
        bool has_port = false;
        if (!hostport.empty() && hostport.front() == '[') {
            auto close = hostport.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = hostport.substr(0, close + 1);
            auto after = hostport.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
                has_port = true;
            }
        } else if (auto c = hostport.find(':'); c != std::string_view::npos) {
            host = hostport.substr(0, c);
            port = hostport.substr(c + 1);
            has_port = true;
        }
        if (has_port && (file || host.empty())) return std::nullopt;
        if (!port.empty()) {
            unsigned long value = 0;
            for (char c : port) {
                if (!is_digit(c)) return std::nullopt;
                value = value * 10 + static_cast<unsigned long>(c - '0');
                if (value > 65535) return std::nullopt;
            }
            if (default_port(u.scheme) != value) u.port = static_cast<std::uint16_t>(value);
        }

        if (!host.empty() && host.front() == '[') {
            u.host = lower(host);
            boost_host = std::string(host);
        } else if (special) {
            std::string domain = lower(percent_decode(host));
            for (char c : domain)
                if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
            if (file && domain == "localhost") domain.clear();
            if (domain.empty() && !file) return std::nullopt;
            boost_host = encode(domain, Part::host);
            u.host = std::move(domain);
        } else {
            for (char c : host)
                if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
            u.host = encode(host, Part::host);
            boost_host = u.host;
        }
    }

    u.path = encode(path_raw, Part::path);
    if (special && (u.path.empty() || u.path.front() != '/')) u.path.insert(0, "/");
    if (!u.path.empty() && u.path.front() == '/') u.path = remove_dot_segments(u.path);
    if (query_raw) u.query = encode(*query_raw, special ? Part::special_query : Part::query);
    if (fragment_raw) u.fragment = encode(*fragment_raw, Part::fragment);

    // Boost has the last word on the host (IP literals, allowed characters).
    auto checked = boost::urls::parse_uri(serialise(u, boost_host));
    if (!checked || checked->host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
    return u;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return percent_decode(plus);
    };
    while (!query.empty()) {
        auto amp = std::min(query.find('&'), query.size());
        auto piece = query.substr(0, amp);
        query.remove_prefix(std::min(amp + 1, query.size()));
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) out.emplace_back(decode(piece), std::string());
        else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    return out;
}

void form_encode_append(std::string& out, std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
        else if (c == ' ') out += '+';
        else append_escaped(out, c);
    }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out += '&';
        first = false;
        form_encode_append(out, name);
        out += '=';
        form_encode_append(out, value);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && valid_escape(text, i)) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace platform::url
