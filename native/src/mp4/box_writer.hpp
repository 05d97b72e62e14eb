// Writing ISO base media boxes and MPEG-4 descriptors, big-endian.
//
// A box's size field has 32 bits and a descriptor's four-byte size form 28;
// a payload that does not fit is an error, never a size that wrapped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace mp4 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The size field of a box (header included) with `payload` bytes after its
// 8-byte header; none when it does not fit 32 bits.
std::optional<std::uint32_t> box_size(std::uint64_t payload);
// The largest descriptor payload that the four-byte size form can state.
inline constexpr std::uint64_t kMaxDescriptorPayload = (std::uint64_t{1} << 28) - 1;

// Appends fields and nested boxes to one buffer; a box's size is filled in
// when it is closed. The first size that does not fit is kept as the error.
class BoxWriter {
public:
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u24(std::uint32_t v);
    void u32(std::uint32_t v);
    void i32(std::int32_t v);
    void u64(std::uint64_t v);
    void bytes(ByteView b);
    void zeros(std::size_t n);
    void fourcc(std::string_view type);

    void begin_box(std::string_view type);
    void begin_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags);
    void end_box();
    void begin_descriptor(std::uint8_t tag);
    void end_descriptor();

    std::size_t size() const { return out_.size(); }
    // Keeps the first failure; finish() then returns it.
    void fail(std::string message);
    // The bytes written, or the first failure.
    util::Result<Bytes> finish() &&;

private:

    Bytes out_;
    std::vector<std::size_t> open_;  // start of each open box or descriptor
    std::optional<std::string> error_;
};

// One box of the given pieces, one after the other.
util::Result<Bytes> write_box(std::string_view type, std::initializer_list<ByteView> pieces);
// A box whose payload starts with version (1 byte) and flags (24 bits).
util::Result<Bytes> write_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                                   std::initializer_list<ByteView> pieces);
// Tag, the size always in four bytes of 7 bits each, the payload.
util::Result<Bytes> write_descriptor(std::uint8_t tag, ByteView payload);

}  // namespace mp4
