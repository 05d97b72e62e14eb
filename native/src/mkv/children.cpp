/*
 * ChildWalker steps through a parent element's body one child per call to next. It reads the ID
 * with its marker bit kept and the size with the marker removed, cuts the body short at the
 * parent's end, and keeps the rest for the next call. A malformed header ends the walk for good.
 */
#include "mkv/children.hpp"

#include "mkv/element_header.hpp"

namespace mkv {

std::optional<Child> ChildWalker::next() {
    ByteSpan s = rest_;
    rest_ = {};  // an early end stays the end
    // A zero first byte has no length marker, so no VINT can start there.
    if (s.empty() || s[0] == 0) return std::nullopt;
    std::size_t id_len = static_cast<std::size_t>(vint_length(s[0]));
    if (id_len + 1 > s.size()) return std::nullopt;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < id_len; ++i) id = (id << 8) | s[i];

    std::uint8_t size_first = s[id_len];
    if (size_first == 0) return std::nullopt;
    std::size_t size_len = static_cast<std::size_t>(vint_length(size_first));
    if (id_len + size_len > s.size()) return std::nullopt;
    std::uint64_t size = size_first & (0xFFu >> size_len);
    for (std::size_t i = 1; i < size_len; ++i) size = (size << 8) | s[id_len + i];
    // An all-ones size is no different here: it runs to the parent's end.
    std::size_t header_len = id_len + size_len;
    std::size_t remaining = s.size() - header_len;
    // A stated size of 100 with 40 bytes left gives a 40-byte body and leaves nothing for later
    // calls.
    std::size_t body_len = size < remaining ? static_cast<std::size_t>(size) : remaining;

    rest_ = s.subspan(header_len + body_len);
    return Child{static_cast<std::uint32_t>(id), s.subspan(header_len, body_len)};
}

}  // namespace mkv
