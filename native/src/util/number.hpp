// Reading numbers from outside text (headers, query values) strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

// A decimal unsigned 64-bit number: an optional leading "+", then one or
// more digits and nothing else. None for anything else, and on overflow.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace util
