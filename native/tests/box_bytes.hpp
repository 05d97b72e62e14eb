// Byte fixtures for the MP4 box tests, written as text: hexadecimal digits
// in any grouping, and four-character codes in single quotes.
//   bytes("0000001c 'ftyp' 00000200") -> 00 00 00 1c 66 74 79 70 00 00 02 00
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace box_bytes {

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            auto end = text.find('\'', i + 1);
            if (end == std::string_view::npos || high >= 0) throw std::invalid_argument("bad quote");
            for (std::size_t j = i + 1; j < end; ++j) out.push_back(static_cast<std::uint8_t>(text[j]));
            i = end;
        } else if (int n = nibble(c); n >= 0) {
            if (high < 0) {
                high = n;
            } else {
                out.push_back(static_cast<std::uint8_t>(high << 4 | n));
                high = -1;
            }
        } else if (c != ' ' && c != '\n') {
            throw std::invalid_argument(std::string("bad character ") + c);
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of digits");
    return out;
}

// The whole box (header included) at the end of a path of types such as
// "moov/trak/mdia"; `skip` bytes of a parent's payload come before its
// children (full box fields, entry counts, sample entry fields) and are
// given per path element as "stsd+8". The n-th box of a type: "trak#1".
inline std::optional<std::vector<std::uint8_t>> find(const std::vector<std::uint8_t>& data, std::string_view path) {
    std::size_t begin = 0, end = data.size();
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        std::size_t skip = 0, index = 0;
        if (auto plus = part.find('+'); plus != std::string_view::npos) {
            skip = std::stoul(std::string(part.substr(plus + 1)));
            part = part.substr(0, plus);
        }
        if (auto hash = part.find('#'); hash != std::string_view::npos) {
            index = std::stoul(std::string(part.substr(hash + 1)));
            part = part.substr(0, hash);
        }
        bool found = false;
        for (std::size_t pos = begin; pos + 8 <= end;) {
            const std::size_t size = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 |
                                     std::size_t(data[pos + 2]) << 8 | data[pos + 3];
            if (size < 8 || size > end - pos) return std::nullopt;
            if (std::string_view(reinterpret_cast<const char*>(&data[pos + 4]), 4) == part && index-- == 0) {
                if (path.empty()) return std::vector<std::uint8_t>(data.begin() + pos, data.begin() + pos + size);
                begin = pos + 8 + skip;
                end = pos + size;
                found = true;
                break;
            }
            pos += size;
        }
        if (!found) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace box_bytes
