/*
 * Reads boxes from a span in memory: next_box decodes one header and moves the cursor past the
 * box, and find_box and find_stbl use it to reach a direct child by type, stopping at the first
 * box that does not fit.
 */
#include "mp4r/boxes.hpp"

#include <algorithm>

namespace mp4r {

std::optional<Box> next_box(Bytes& cursor) {
    if (cursor.size() < 8) return std::nullopt;
    std::uint64_t size = be32(cursor, 0);
    std::size_t header = 8;
    // A size of 1 means the real size is a 64-bit field after the type, and the header grows to 16
    // bytes.
    if (size == 1) {
        if (cursor.size() <= 15) return std::nullopt;
        size = be64(cursor, 8);
        header = 16;
    } else if (size == 0) {
        // A size of 0 means the box runs to the end of the cursor.
        size = cursor.size();
    }
    // Both checks come before the cursor moves, so a bad box leaves it where it was; the size
    // counts its own header.
    if (size < header || size > cursor.size()) return std::nullopt;
    Box box;
    std::copy_n(cursor.begin() + 4, 4, reinterpret_cast<std::uint8_t*>(box.type.data()));
    box.payload = cursor.subspan(header, static_cast<std::size_t>(size) - header);
    cursor = cursor.subspan(static_cast<std::size_t>(size));
    return box;
}

std::optional<Bytes> find_box(Bytes within, std::string_view type) {
    while (auto box = next_box(within))
        if (box->is(type)) return box->payload;
    return std::nullopt;
}

std::optional<Bytes> find_stbl(Bytes mdia) {
    auto minf = find_box(mdia, "minf");
    return minf ? find_box(*minf, "stbl") : std::nullopt;
}

}  // namespace mp4r
