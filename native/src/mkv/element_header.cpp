/*
 * Decodes one EBML element header from the reader: an ID of one to four bytes, kept with its
 * length-marker bits, and a size with the marker removed, where all value bits set means unknown.
 */
#include "mkv/element_header.hpp"

namespace mkv {

media::Result<ElementHeader> read_element_header(media::PositionedReader& reader) {
    ElementHeader header;
    auto first = reader.read_byte();
    if (!first.ok()) return first.error();
    // A first byte under 0x10 has four or more leading zero bits, so the ID would be longer than
    // four bytes; such an ID is refused.
    if (*first < 0x10) return media::invalid_data("bad element id");
    int id_len = vint_length(*first);
    std::uint32_t id = *first;
    for (int i = 1; i < id_len; ++i) {
        auto b = reader.read_byte();
        if (!b.ok()) return b.error();
        id = (id << 8) | *b;
    }
    header.id = id;

    auto size_first = reader.read_byte();
    if (!size_first.ok()) return size_first.error();
    if (*size_first == 0) return media::invalid_data("bad element size");
    int size_len = vint_length(*size_first);
    // The mask keeps the bits after the length marker: 0x82 has length 1, mask 0x7F and size 2;
    // 0x40 0x05 has length 2 and size 5.
    std::uint64_t value = *size_first & (0xFFu >> size_len);
    bool all_ones = value == (0xFFu >> size_len);
    for (int i = 1; i < size_len; ++i) {
        auto b = reader.read_byte();
        if (!b.ok()) return b.error();
        value = (value << 8) | *b;
        all_ones = all_ones && *b == 0xFF;
    }
    // A lone 0xFF gives 0x7F with every value bit set, so the size stays empty (unknown).
    if (!all_ones) header.size = value;
    return header;
}

}  // namespace mkv
