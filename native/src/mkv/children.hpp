// Walking the children of a master element held in memory. Nothing inside a
// buffer raises an error: a malformed child ends the walk, and what was read
// before it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace mkv {

using ByteSpan = std::span<const std::uint8_t>;

struct Child {
    std::uint32_t id = 0;  // IDs longer than four bytes keep their low 32 bits
    ByteSpan body;         // cut to the parent's end
};

class ChildWalker {
public:
    explicit ChildWalker(ByteSpan parent) : rest_(parent) {}
    // The next child, or none when the walk has ended.
    std::optional<Child> next();

private:
    ByteSpan rest_;
};

}  // namespace mkv
