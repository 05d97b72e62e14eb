/*
 * UTF-8 helpers: decode_utf8_at checks one sequence with a per-lead range for its second byte,
 * is_valid_utf8 and utf8_lossy step through text with it, append_utf8 encodes a code point, and
 * is_white_space tests the White_Space property.
 */
#include "util/utf8.hpp"

namespace util {

Utf8Char decode_utf8_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, b, true};
    std::size_t len;
    // Second-byte bounds: E0 needs A0 or more (no overlong forms), ED at most 9F (no surrogates),
    // F0 at least 90, F4 at most 8F (nothing above U+10FFFF); C0, C1 and F5 onward fail as leads.
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t cp;
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
        cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        cp = b & 0x0f;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        // A stray continuation byte or invalid lead counts as one bad byte.
        return {1, 0, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return {k, 0, false};
        auto c = static_cast<unsigned char>(s[i + k]);
        // `k` covers the lead and the continuations accepted so far, so "E2 82 41" gives length 2
        // and 41 is decoded next as "A".
        if (c < lo || c > hi) return {k, 0, false};
        lo = 0x80;
        hi = 0xbf;
        cp = (cp << 6) | (c & 0x3f);
    }
    return {len, cp, true};
}


bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto d = decode_utf8_at(bytes, i);
        if (!d.ok) return false;
        i += d.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto d = decode_utf8_at(bytes, i);
        // Each maximal invalid prefix becomes one U+FFFD, written as its three UTF-8 bytes.
        if (d.ok)
            out.append(bytes.substr(i, d.len));
        else
            out.append("\xef\xbf\xbd");
        i += d.len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

}  // namespace util
