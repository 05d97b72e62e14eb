/*
 * Writes big-endian boxes and descriptors into one buffer. Each begin pushes its start offset on
 * open_ and writes a zero size, and the matching end pops it and patches the real size in, so
 * begins and ends must nest like brackets. A size that does not fit is passed to fail and writing
 * goes on. finish then returns only the first error. The free functions wrap one such writer
 * around a single box or descriptor.
 */
#include "mp4/box_writer.hpp"

#include <limits>

namespace mp4 {

std::optional<std::uint32_t> box_size(std::uint64_t payload) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    // Comparing before adding keeps the sum from wrapping. A payload of 0xFFFFFFF7 gives
    // 0xFFFFFFFF, and one more byte fails.
    if (payload > max - 8) return std::nullopt;
    return static_cast<std::uint32_t>(payload + 8);
}

void BoxWriter::u8(std::uint8_t v) { out_.push_back(v); }

void BoxWriter::u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}

void BoxWriter::u24(std::uint32_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}

void BoxWriter::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
}

// Two's complement, as the format stores signed fields.
void BoxWriter::i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }

void BoxWriter::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
}

void BoxWriter::bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

void BoxWriter::zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

void BoxWriter::fourcc(std::string_view type) {
    // A shorter type is padded with spaces, and a longer one is cut to four characters.
    for (std::size_t i = 0; i < 4; ++i) out_.push_back(i < type.size() ? static_cast<std::uint8_t>(type[i]) : ' ');
}

void BoxWriter::begin_box(std::string_view type) {
    // The offset is taken before the header so that the patched size includes it.
    open_.push_back(out_.size());
    u32(0);  // filled in by end_box
    fourcc(type);
}

void BoxWriter::begin_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    begin_box(type);
    u8(version);
    u24(flags);
}

void BoxWriter::end_box() {
    const std::size_t start = open_.back();
    open_.pop_back();
    const std::uint64_t payload = out_.size() - start - 8;
    auto size = box_size(payload);
    if (!size) {
        // The box type is read back from the bytes after the placeholder size.
        fail("box " + std::string(out_.begin() + static_cast<std::ptrdiff_t>(start) + 4,
                                  out_.begin() + static_cast<std::ptrdiff_t>(start) + 8) +
             " of " + std::to_string(payload) + " bytes does not fit a 32-bit size");
        // The placeholder zero stays, but finish returns the error instead of these bytes.
        return;
    }
    for (int i = 0; i < 4; ++i) out_[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*size >> (24 - 8 * i));
}

void BoxWriter::begin_descriptor(std::uint8_t tag) {
    open_.push_back(out_.size());
    u8(tag);
    u32(0);  // filled in by end_descriptor
}

void BoxWriter::end_descriptor() {
    const std::size_t start = open_.back();
    open_.pop_back();
    const std::uint64_t n = out_.size() - start - 5;
    if (n > kMaxDescriptorPayload) {
        fail("descriptor of " + std::to_string(n) + " bytes does not fit its size field");
        return;
    }
    // Four 7-bit groups, high first, with the 0x80 continuation bit on the first three. For
    // example, n = 200 gives 80 80 81 48.
    out_[start + 1] = static_cast<std::uint8_t>(0x80 | ((n >> 21) & 0x7F));
    out_[start + 2] = static_cast<std::uint8_t>(0x80 | ((n >> 14) & 0x7F));
    out_[start + 3] = static_cast<std::uint8_t>(0x80 | ((n >> 7) & 0x7F));
    out_[start + 4] = static_cast<std::uint8_t>(n & 0x7F);
}

void BoxWriter::fail(std::string message) {
    if (!error_) error_ = std::move(message);
}

// Callable only on an rvalue, so the buffer is moved out rather than copied.
util::Result<Bytes> BoxWriter::finish() && {
    if (error_) return util::Error(std::move(*error_));
    return std::move(out_);
}

util::Result<Bytes> write_box(std::string_view type, std::initializer_list<ByteView> pieces) {
    BoxWriter w;
    w.begin_box(type);
    for (auto p : pieces) w.bytes(p);
    w.end_box();
    return std::move(w).finish();
}

util::Result<Bytes> write_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                                   std::initializer_list<ByteView> pieces) {
    BoxWriter w;
    w.begin_full_box(type, version, flags);
    for (auto p : pieces) w.bytes(p);
    w.end_box();
    return std::move(w).finish();
}

util::Result<Bytes> write_descriptor(std::uint8_t tag, ByteView payload) {
    BoxWriter w;
    w.begin_descriptor(tag);
    w.bytes(payload);
    w.end_descriptor();
    return std::move(w).finish();
}

}  // namespace mp4
