// Walking ISO base media boxes that are already in memory (the movie box and
// everything inside it). Lenient by design: a malformed box ends the walk.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "mp4r/big_endian.hpp"

namespace mp4r {

struct Box {
    std::array<char, 4> type{};
    Bytes payload;

    bool is(std::string_view t) const { return t.size() == 4 && std::string_view(type.data(), 4) == t; }
};

// The next box of `cursor`, which moves past it; none when fewer than 8
// bytes remain or the box does not fit what remains (the cursor then stays).
std::optional<Box> next_box(Bytes& cursor);
// The payload of the first child of `within` of that type.
std::optional<Bytes> find_box(Bytes within, std::string_view type);
// The stbl payload inside the minf of an mdia payload.
std::optional<Bytes> find_stbl(Bytes mdia);

}  // namespace mp4r
