/*
 * Decodes EBML element bodies into unsigned integers, floats and strings, never failing on any
 * length.
 */
#include "mkv/values.hpp"

#include <bit>
#include <string_view>

#include "util/utf8.hpp"

namespace mkv {

std::uint64_t ebml_unsigned(ByteSpan body) {
    std::uint64_t v = 0;
    // Bytes past the eighth are ignored; for example, {0x01, 0x00} gives 256.
    for (std::size_t i = 0; i < body.size() && i < 8; ++i) v = (v << 8) | body[i];
    return v;
}

double ebml_float(ByteSpan body) {
    // The float's bits are the body read big-endian.
    if (body.size() == 8) return std::bit_cast<double>(ebml_unsigned(body));
    if (body.size() == 4) return std::bit_cast<float>(static_cast<std::uint32_t>(ebml_unsigned(body)));
    return 0;
}

std::string ebml_string(ByteSpan body) {
    std::string text =
        util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace mkv
