// The URL Standard's basic URL parser (without state override), its
// serialiser, and the application/x-www-form-urlencoded parser and
// serialiser. The parser works on UTF-8 bytes: every byte above 0x7E is
// percent-encoded by every encode set, so encoding byte by byte gives the
// Standard's result for each code point.
#include "platform/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "util/utf8.hpp"

namespace platform::url {

namespace {

// Upper-case digits, so every escape this file writes uses capitals, such as %2F for 0x2F, while
// hex_value reads either case.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }

// Returns the digit's value 0 to 15, or -1 for any byte that is no hex digit, so callers test for
// a negative result.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when s[i] begins a full escape: two hex digits must follow inside s, so a '%' in either of
// the last two places never counts.
bool valid_escape(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

// Writes b as '%' and two hex digits, high nibble first; 0x20 becomes %20.
void append_escaped(std::string& out, unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases only ASCII letters; every other byte, including UTF-8 sequences, is copied
// unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower_char(c);
    return out;
}

// The special schemes: they treat backslash like slash, have their host parsed as a domain and use
// the special query set.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// ---- percent-encode sets ----

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 or above 0x7E, so DEL and every byte of a multi-byte UTF-8 sequence, are
// escaped by every set; each case lists only the printable ASCII it adds, and C0Control adds none.
bool in_set(EncodeSet set, unsigned char c) {
    if (c < 0x20 || c > 0x7e) return true;
    auto among = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return among(" \"<>`");
        case EncodeSet::Query: return among(" \"#<>");
        case EncodeSet::SpecialQuery: return among(" \"#<>'");
        case EncodeSet::Path: return among(" \"#<>?^`{}");
        case EncodeSet::Userinfo: return among(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Appends bytes one at a time, escaping those in the set; with Path, "a b" becomes "a%20b" while
// '%' is kept, so escapes already present pass through unchanged.
void encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(set, c)) append_escaped(out, c);
        else out += ch;
    }
}

// ---- hosts ----

bool forbidden_host_byte(unsigned char c) {
    // Bytes no host may hold; opaque hosts are checked against this list alone, so they may still
    // contain '%'.
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains, unlike opaque hosts, also forbid '%', DEL and every C0 control.
bool forbidden_domain_byte(unsigned char c) {
    return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Parses the text between the brackets into eight 16-bit pieces: piece is the next index to fill,
// compress the index where the pieces after "::" begin, and at the end those pieces are moved to
// the right end, leaving zeros in the gap.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Returns the byte at an index or -1 past the end, so each test may look beyond the input.
    auto c = [&](std::size_t at) -> int { return at < in.size() ? static_cast<unsigned char>(in[at]) : -1; };
    // A leading colon must be the start of "::"; ":1" alone fails.
    if (c(p) == ':') {
        if (c(p + 1) != ':') return std::nullopt;
        p += 2;
        // As in the inner "::" case, piece is advanced before it is recorded, so the first piece
        // after "::" is written at index compress.
        compress = ++piece;
    }
    while (c(p) != -1) {
        // A ninth piece can never fit, so anything left after eight pieces fails.
        if (piece == 8) return std::nullopt;
        if (c(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits make one piece; a fifth is left for the checks below, where it
        // fails as an unexpected byte.
        while (length < 4 && c(p) != -1 && hex_value(static_cast<unsigned char>(c(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(c(p))));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits just read began a dotted IPv4 part, so p steps back to reread them as
            // decimal.
            p -= static_cast<std::size_t>(length);
            // The IPv4 part fills two pieces, so it must begin at piece 6 or earlier.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    // Each number after the first must follow a dot, and a fifth number fails.
                    if (c(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                // Each number needs at least one digit; a leading zero followed by more digits
                // fails, as does any value over 255.
                if (c(p) == -1 || !is_digit(static_cast<unsigned char>(c(p)))) return std::nullopt;
                while (c(p) != -1 && is_digit(static_cast<unsigned char>(c(p)))) {
                    int number = c(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers make one piece: 192 then 168 give 192*0x100+168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (c(p) == ':') {
            ++p;
            if (c(p) == -1) return std::nullopt;
        } else if (c(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // For "1::2" the loop leaves 1 at index 0 and 2 at index 2, with compress 2 and piece 3; one
    // swap moves the 2 to index 7, giving 1:0:0:0:0:0:0:2.
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Writes the bracketed form with lower-case hex and no leading zeros.
std::string serialise_ipv6(const Ipv6& a) {
    // The first longest run of two or more zero pieces is written "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the zero run after "::"; the first nonzero piece ends the skipping.
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // At index 0 two colons are needed, elsewhere the previous piece already wrote one:
            // [1,0,0,0,0,0,0,2] gives "1:", then ":", then "2", so "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(a[i]));
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values too large
// for any address come back as a value above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is no number, though "0x" alone, emptied by its prefix, reads as 0.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // "0x" or "0X" selects hex and a leading zero with more digits selects octal, so "0x1F" is 31,
    // "017" is 15 and "0" alone stays decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        int d = hex_value(static_cast<unsigned char>(ch));
        // A digit beyond the radix, such as '8' in octal or 'a' in decimal, makes the whole part
        // fail.
        if (d < 0 || d >= radix) return std::nullopt;
        // Capping at 2^40 keeps value*16+15 far inside 64 bits, and a capped value is still above
        // every limit parse_ipv4 accepts.
        value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(d), 1ull << 40);
    }
    return value;
}

// Splits at every dot and keeps empty parts: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

// Decides whether a special host must be read as IPv4: true when the last label, after dropping
// one trailing empty label, is all digits or parses as a hex or octal number, so "x.0x1" counts
// and "a.b" does not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // A trailing dot is ignored, as in "1.2.3.4.", but a host that is only one empty label has no
    // number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is dropped, so "1.2.3.4." still has four parts.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    // Leading numbers fill bytes from the top: index 0 goes to bits 24-31, index 1 to 16-23, index
    // 2 to 8-15.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
           std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// Domain to ASCII: ASCII names are lower-cased; others are mapped and
// encoded by IDNA (non-transitional processing), as browsers do.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    if (ascii) {
        out = lower(domain);
    } else {
        char* mapped = nullptr;
        // Non-ASCII names go through libidn2 with NFC input and non-transitional mapping; an error
        // or no output rejects the host.
        if (idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK || !mapped) {
            idn2_free(mapped);
            return std::nullopt;
        }
        out = lower(mapped);
        idn2_free(mapped);
    }
    // Both branches end here: an empty result or any forbidden domain byte rejects the host, so
    // "a%25b", decoded to "a%b", fails.
    if (out.empty()) return std::nullopt;
    for (char c : out)
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    return out;
}

// Bracketed text is parsed as IPv6, non-special schemes keep an opaque host, and special ones are
// decoded, mapped to ASCII and may become IPv4; the result is the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // "[" alone or a missing closing bracket fails before the inside is parsed.
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        return serialise_ipv6(*v6);
    }
    if (!special) {
        // An opaque host: kept as written, controls and non-ASCII escaped.
        for (char c : input)
            if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
        std::string out;
        encode_append(out, input, EncodeSet::C0Control);
        return out;
    }
    // Escapes are decoded before mapping, so "EX%41MPLE.com" ends as "example.com".
    auto ascii = domain_to_ascii(util::utf8_lossy(percent_decode(input)));
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- the parser ----

struct Record {
    // The parser's working form of a URL, with userinfo split into name and password and the path
    // kept as segments so dot segments can pop and push; record_of and url_of convert from and to
    // Url.
    std::string scheme;
    std::string username, password;
    std::optional<std::string> host;
    // Empty when no port was written or it equals the scheme's default.
    std::optional<std::uint16_t> port;
    // When set, opaque_path holds the whole path and path stays unused.
    bool opaque = false;
    std::string opaque_path;
    // Segments without their leading slash: "/a/b" is {"a","b"} and "/" is {""}.
    std::vector<std::string> path;
    std::optional<std::string> query, fragment;
};

// Splits a Url for use as a base: userinfo at its first ':', the path at each '/', or kept whole
// as an opaque path when hierarchical_path() is false.
Record record_of(const Url& u) {
    Record r;
    r.scheme = u.scheme;
    if (u.has_userinfo) {
        // Only the first colon separates, so "u:p:q" gives user "u" and password "p:q".
        auto colon = u.userinfo.find(':');
        r.username = u.userinfo.substr(0, colon);
        if (colon != std::string::npos) r.password = u.userinfo.substr(colon + 1);
    }
    if (u.has_authority) r.host = u.host;
    r.port = u.port;
    if (u.hierarchical_path()) {
        if (!u.path.empty()) {
            std::string_view rest = std::string_view(u.path).substr(1);
            for (;;) {
                auto slash = rest.find('/');
                r.path.emplace_back(rest.substr(0, slash));
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
        }
    } else {
        r.opaque = true;
        r.opaque_path = u.path;
    }
    r.query = u.query;
    r.fragment = u.fragment;
    return r;
}

// Joins a Record into a Url; the password is written only when non-empty, and userinfo counts as
// present only when the joined text is non-empty.
Url url_of(Record r) {
    Url u;
    u.scheme = std::move(r.scheme);
    u.userinfo = r.username;
    if (!r.password.empty()) u.userinfo += ":" + r.password;
    u.has_userinfo = !u.userinfo.empty();
    u.has_authority = r.host.has_value();
    u.host = r.host.value_or("");
    u.port = r.port;
    if (r.opaque) {
        u.path = std::move(r.opaque_path);
    } else {
        // Each segment gets its slash back, so {"a",""} gives "/a/".
        for (const auto& s : r.path) u.path += "/" + s;
    }
    u.query = std::move(r.query);
    u.fragment = std::move(r.fragment);
    return u;
}

// "c:" and "C|" both count; the '|' form is turned into ':' when it becomes the first segment of a
// file path.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// True when the text starts with a drive letter that ends there or is followed by a slash,
// backslash, '?' or '#': "c:/x" counts, "c:x" does not.
bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The buffer is already escaped by the path set, which keeps '%', so "%2e" and "%2E" count as dots
// too.
bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    auto l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Drops the last segment, except that a file path holding only a drive letter keeps it, so ".."
// cannot climb above "C:".
void shorten_path(Record& r) {
    if (r.scheme == "file" && r.path.size() == 1 && is_normalized_drive_letter(r.path[0])) return;
    if (!r.path.empty()) r.path.pop_back();
}

enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
};

// Runs the state machine byte by byte over the cleaned input, building the result in a Record. p
// indexes the current byte and c is that byte or -1 at the end; a state does --p to have the next
// state read the same byte again.
std::optional<Url> run_parser(std::string_view text, const Url* base_url) {
    // Outer C0 controls and blanks go, and every tab and line break; bytes
    // that are no UTF-8 stand for U+FFFD.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    const std::string in = util::utf8_lossy(cleaned);

    std::optional<Record> base;
    if (base_url) base = record_of(*base_url);

    Record url;
    State state = State::SchemeStart;
    std::string buffer;
    // at_sign_seen and password_token_seen carry across several '@' in one authority;
    // inside_brackets keeps IPv6 colons from being taken as the port separator.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(in.size());
    // Any index outside the input, including -1, reads as -1, like the end.
    auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : -1; };
    // The text after index i, empty when i is the last index or beyond.
    auto remaining = [&](std::ptrdiff_t i) { return i + 1 < size ? std::string_view(in).substr(static_cast<std::size_t>(i + 1)) : std::string_view(); };
    auto special = [&] { return is_special(url.scheme); };
    auto take_authority_of_base = [&] {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
    };
    auto begin_query = [&] {
        url.query = "";
        state = State::Query;
    };
    auto begin_fragment = [&] {
        url.fragment = "";
        state = State::Fragment;
    };

    // The loop runs one step past the last byte, so each state sees the end as c == -1.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (c != -1 && is_alpha(static_cast<unsigned char>(c))) {
                    buffer += lower_char(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // No letter, so no scheme: NoScheme reads the same byte again.
                    --p;
                }
                break;
            case State::Scheme:
                if (c != -1 && (is_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
                    buffer += lower_char(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    // "file" is checked first although it is special too, so it never goes through
                    // the authority states.
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special() && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining(p).starts_with('/')) {
                        state = State::PathOrAuthority;
                        // ++p skips the first '/', so PathOrAuthority looks at the second.
                        ++p;
                    } else {
                        url.opaque = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // Not a scheme after all: the buffer is dropped and p = -1 restarts at the
                    // first byte once the loop's ++p runs, so "ab*c" is reread as a relative
                    // reference.
                    p = -1;
                }
                break;
            case State::NoScheme:
                // Without a base nothing can be resolved, and a base with an opaque path accepts
                // only a lone fragment such as "#x".
                if (!base || (base->opaque && c != '#')) return std::nullopt;
                if (base->opaque && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    begin_fragment();
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;
            case State::SpecialRelativeOrAuthority:
                // Two slashes start an authority; ++p skips the second.
                if (c == '/' && remaining(p).starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Relative:
                // Relative references take the base's scheme in every branch.
                url.scheme = base->scheme;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    // Anything but a slash keeps the base's authority, path and query; at the end
                    // of input this gives the base without its fragment, and '?' or '#' replace
                    // only the query or fragment.
                    take_authority_of_base();
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        begin_query();
                    } else if (c == '#') {
                        begin_fragment();
                    } else if (c != -1) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;
            case State::RelativeSlash:
                // For special schemes '\' counts as a slash, so "//" or "\\" here starts an
                // authority.
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    take_authority_of_base();
                    state = State::Path;
                    --p;
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining(p).starts_with('/')) ++p;
                else --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // A second '@' means the earlier one belonged to the credentials, so it is put
                    // back as "%40" before the buffer is split.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    // The first ':' across all '@'-parts starts the password and later ones are
                    // escaped: "a:b@c@d" gives user "a", password "b%40c" and host "d".
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_append(password_token_seen ? url.password : url.username, std::string_view(&b, 1),
                                      EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // Rewinds to the first byte after the last '@', or of the authority; the extra
                    // one offsets the loop's ++p, so Host rereads exactly the buffered bytes.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                // Outside brackets ':' ends the host, so in "[::1]:8" only the colon after ']'
                // starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    --p;
                    if (special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    // Only the brackets toggle the flag; the text between them is checked later by
                    // parse_host.
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (c != -1 && is_digit(static_cast<unsigned char>(c))) {
                    buffer += static_cast<char>(c);
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            // Checking after each digit keeps value from overflowing however many
                            // digits follow.
                            if (value > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) == value) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(value);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    // Any other byte, such as a letter, rejects the whole URL.
                    return std::nullopt;
                }
                break;
            case State::File:
                url.scheme = "file";
                // The empty host gives file URLs an authority, so they are written with "//".
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        begin_query();
                    } else if (c == '#') {
                        begin_fragment();
                    } else if (c != -1) {
                        url.query.reset();
                        // A path starting with a drive letter replaces the base path entirely;
                        // otherwise the base's last segment is dropped.
                        if (!starts_with_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))) &&
                            !base->path.empty() && is_normalized_drive_letter(base->path[0]))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = State::Path;  // the buffer becomes the path's first segment
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::nullopt;
                        if (*host == "localhost") host = "";
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    begin_query();
                } else if (c == '#') {
                    begin_fragment();
                } else if (c != -1) {
                    state = State::Path;
                    // A leading '/' is consumed as the separator; any other byte is reread by
                    // Path.
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    // ".." removes the last segment and, unless a slash follows, adds an empty
                    // one: "/a/b/.." gives "/a/". "." adds an empty segment only at the end, and
                    // any other buffer, even "", is pushed.
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // A first segment "c|" of a file path becomes "c:", and a non-empty host
                        // is dropped.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                            if (url.host && !url.host->empty()) url.host = "";
                        }
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        begin_query();
                    } else if (c == '#') {
                        begin_fragment();
                    }
                } else {
                    // Bytes are escaped with the path set as they are read, so the dot tests
                    // compare escaped text.
                    encode_append(buffer, std::string_view(in).substr(static_cast<std::size_t>(p), 1), EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    begin_query();
                } else if (c == '#') {
                    begin_fragment();
                } else if (c != -1) {
                    // Opaque paths escape only controls and non-ASCII bytes, so "mailto:a b" keeps
                    // its space.
                    encode_append(url.opaque_path, std::string_view(in).substr(static_cast<std::size_t>(p), 1),
                                  EncodeSet::C0Control);
                }
                break;
            case State::Query:
                if (c == '#' || c == -1) {
                    // The query is escaped once it ends, with the set that also escapes "'" for
                    // special schemes.
                    encode_append(*url.query, buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        begin_fragment();
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                // Fragment bytes are escaped one by one; the end of input adds nothing.
                if (c != -1)
                    encode_append(*url.fragment, std::string_view(in).substr(static_cast<std::size_t>(p), 1),
                                  EncodeSet::Fragment);
                break;
        }
        // Stopping only when c is -1 and p has reached the end lets a state that stepped back at
        // the end run once more, and keeps a restart at p = -1 from ending the loop.
        if (c == -1 && p >= size) break;
    }
    return url_of(std::move(url));
}

}  // namespace

// Writes scheme, then for an authority "//", userinfo with '@', host and any stored port, then
// path, query and fragment; a path "//x" without authority is written "s:/.//x".
std::string Url::text() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (has_userinfo) out += userinfo + "@";
        out += host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.rfind("//", 0) == 0) {
        // Without this the path would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Only http, ws, https, wss and ftp have defaults; for other schemes, file included, any port
// written is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// No base, so input that needs one, like "/x", fails.
std::optional<Url> parse(std::string_view text) { return run_parser(text, nullptr); }

// Relative input such as "../y" is resolved against base, which is split into a Record and only
// read.
std::optional<Url> parse(std::string_view text, const Url& base) { return run_parser(text, &base); }

// Splits at '&', skips empty pieces and splits each at its first '='; a piece without '=' gets an
// empty value, so "a=1&&b=2=3&c" gives (a,1), (b,"2=3"), (c,"").
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    // Names and values are UTF-8 decoded, broken sequences as U+FFFD.
    auto decode = [](std::string_view s) {
        // '+' becomes a space before escapes are decoded, so "%2B" still yields a literal '+'.
        std::string plus(s);
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return util::utf8_lossy(percent_decode(plus));
    };
    while (!query.empty()) {
        // On the last piece find gives npos; the min turns it into the end, and the second min
        // keeps remove_prefix inside the text.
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

// Keeps ASCII letters, digits and "*-._", writes space as '+' and escapes every other byte: "a
// b&c" becomes "a+b%26c".
void form_encode_append(std::string& out, std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
        else if (c == ' ') out += '+';
        else append_escaped(out, c);
    }
}

// Joins pairs with '&' and always writes '=', so an empty value gives "b=", and no pairs give "".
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

// Decodes each valid %XX into its byte and copies a '%' without two hex digits as is, so "%41%zz%"
// gives "A%zz%"; the result is raw bytes and need not be UTF-8.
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
