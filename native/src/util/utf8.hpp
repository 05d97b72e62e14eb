// UTF-8 decoding shared by the log, the page serving and the proxy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// One UTF-8 sequence at s[i]: its length and code point when valid;
// otherwise `ok` is false and `len` is the maximal invalid prefix, which one
// U+FFFD stands for.
struct Utf8Char {
    std::size_t len;
    char32_t cp;
    bool ok;
};

Utf8Char decode_utf8_at(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view bytes);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
// Unicode's White_Space property.
bool is_white_space(char32_t cp);

}  // namespace util
