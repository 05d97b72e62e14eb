// Unpacking one block: track number, timecode, flags, and the three kinds of
// lacing.
#include <algorithm>
#include <array>

#include "mkv/element_header.hpp"
#include "mkv/frames.hpp"

namespace mkv {

namespace {

constexpr int kLaceNone = 0;
constexpr int kLaceXiph = 1;
constexpr int kLaceFixed = 2;

// A VINT at data[pos]: its value with the marker bit removed, and its length.
struct Vint {
    std::uint64_t value;
    std::size_t len;
};

std::optional<Vint> read_vint(ByteSpan data, std::size_t pos) {
    if (pos >= data.size() || data[pos] == 0) return std::nullopt;
    auto len = static_cast<std::size_t>(vint_length(data[pos]));
    if (len > data.size() - pos) return std::nullopt;
    std::uint64_t v = data[pos] & (0xFFu >> len);
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data[pos + i];
    return Vint{v, len};
}

// The sizes of the first `count` frames of laced data (data[0] is the count
// byte); `pos` ends after the size bytes. False when the sizes are malformed.
bool lace_sizes(ByteSpan data, int lacing, std::size_t count, std::array<std::uint64_t, 255>& sizes,
                std::size_t& pos) {
    pos = 1;
    if (lacing == kLaceXiph) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t size = 0;
            for (;;) {
                if (pos >= data.size()) return false;
                std::uint8_t b = data[pos++];
                size += b;
                if (b != 255) break;
            }
            sizes[i] = size;
        }
        return true;
    }
    if (lacing == kLaceFixed) {
        for (std::size_t i = 0; i < count; ++i) sizes[i] = (data.size() - 1) / (count + 1);
        return true;
    }
    // EBML lacing: the first size, then signed differences.
    if (data.size() == 1) return false;
    if (count == 0) return true;
    auto first = read_vint(data, pos);
    if (!first) return false;
    pos += first->len;
    sizes[0] = first->value;
    // Sizes stay below 2^56 and differences above -2^55, so the sums fit.
    auto size = static_cast<std::int64_t>(first->value);
    for (std::size_t i = 1; i < count; ++i) {
        auto diff = read_vint(data, pos);
        if (!diff) return false;
        pos += diff->len;
        std::int64_t bias = (std::int64_t{1} << (7 * diff->len - 1)) - 1;
        size += static_cast<std::int64_t>(diff->value) - bias;
        if (size < 0) return false;
        sizes[i] = static_cast<std::uint64_t>(size);
    }
    return true;
}

}  // namespace

void MkvFrames::unpack(std::shared_ptr<const media::Bytes> owner, ByteSpan body, std::optional<bool> group_keyframe,
                       std::optional<std::uint64_t> duration) {
    auto track = read_vint(body, 0);
    if (!track) return;
    if (std::find(selected_.begin(), selected_.end(), track->value) == selected_.end()) return;
    std::size_t at = track->len;
    if (body.size() - at < 3) return;
    auto offset = static_cast<std::int16_t>(static_cast<std::uint16_t>((body[at] << 8) | body[at + 1]));
    // The sum wraps (unsigned) instead of overflowing.
    auto timestamp = static_cast<std::int64_t>(cluster_timecode_ + static_cast<std::uint64_t>(std::int64_t{offset}));
    std::uint8_t flags = body[at + 2];
    bool keyframe = group_keyframe.value_or((flags & 0x80) != 0);
    int lacing = (flags >> 1) & 3;
    ByteSpan data = body.subspan(at + 3);
    // Positions below are relative to the block's owner.
    auto base = static_cast<std::size_t>(data.data() - owner->data());
    const media::Bytes* prefix = prefix_of(track->value);
    auto push = [&](std::size_t off, std::size_t size) {
        queue_.push_back(Pending{owner, base + off, size, prefix, track->value, timestamp, duration, keyframe});
    };

    if (lacing == kLaceNone) {
        push(0, data.size());
        return;
    }
    if (data.empty()) return;
    std::size_t count = data[0];
    std::array<std::uint64_t, 255> sizes{};
    std::size_t pos = 0;
    if (!lace_sizes(data, lacing, count, sizes, pos)) return;
    // Every cut must fit before any frame is queued.
    std::size_t end = pos;
    for (std::size_t i = 0; i < count; ++i) {
        if (sizes[i] > data.size() - end) return;
        end += static_cast<std::size_t>(sizes[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        push(pos, static_cast<std::size_t>(sizes[i]));
        pos += static_cast<std::size_t>(sizes[i]);
    }
    push(pos, data.size() - pos);
}

}  // namespace mkv
