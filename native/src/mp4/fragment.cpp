/*
 * Builds one movie fragment: a moof with mfhd and one traf per track, then one mdat holding the
 * tracks' bytes in the same order. trun data offsets count from the moof start, so write_fragment
 * builds the moof twice: first with size 0 to measure it, then with its real length. The second
 * pass keeps the same length because the offset field has a fixed width. Any count, offset or size
 * beyond its field becomes an error.
 */
#include "mp4/fragment.hpp"

#include <limits>

namespace mp4 {

namespace {

constexpr std::uint32_t kKeyFrameFlags = 0x02000000;  // depends on no other sample
constexpr std::uint32_t kOtherFrameFlags = 0x01010000;  // depends on others, not a sync sample

}  // namespace

// The mdat header's 8 bytes lie between the moof and the data. For example, a 600-byte moof and a
// track after 1000 bytes give 1608.
std::optional<std::int32_t> trun_data_offset(std::uint64_t moof_size, std::uint64_t before) {
    constexpr std::uint64_t max = std::numeric_limits<std::int32_t>::max();
    // Each term is checked first so that the sum cannot wrap.
    if (moof_size > max || before > max || moof_size + 8 + before > max) return std::nullopt;
    return static_cast<std::int32_t>(moof_size + 8 + before);
}

util::Result<Bytes> write_moof(std::span<const FragmentTrack> tracks, std::uint32_t sequence_number,
                               std::uint32_t moof_size) {
    BoxWriter w;
    w.begin_box("moof");
    w.begin_full_box("mfhd", 0, 0);
    w.u32(sequence_number);
    w.end_box();
    std::uint64_t before = 0;
    for (const auto& t : tracks) {
        w.begin_box("traf");
        // Offsets in trun are then relative to this moof's first byte.
        w.begin_full_box("tfhd", 0, 0x020000);  // default base is the moof
        w.u32(t.track_id);
        w.end_box();
        w.begin_full_box("tfdt", 1, 0);
        w.u64(t.base_decode_time);
        w.end_box();
        // data offset, duration, size, flags and composition offset present
        w.begin_full_box("trun", 1, 0x000F01);
        if (t.samples.size() > std::numeric_limits<std::uint32_t>::max())
            w.fail("track " + std::to_string(t.track_id) + " has too many samples for one run");
        w.u32(static_cast<std::uint32_t>(t.samples.size()));
        auto offset = trun_data_offset(moof_size, before);
        if (!offset)
            w.fail("fragment too large: track " + std::to_string(t.track_id) + " starts " +
                   std::to_string(before) + " bytes into the mdat");
        // A zero still fills the field, so the moof keeps its length, and finish reports the
        // failure.
        w.i32(offset.value_or(0));
        for (const auto& s : t.samples) {
            w.u32(s.duration);
            w.u32(s.size);
            w.u32(s.keyframe ? kKeyFrameFlags : kOtherFrameFlags);
            w.i32(s.composition_offset);
        }
        w.end_box();
        w.end_box();
        // The same track order as the mdat payload in write_fragment, so each offset points at its
        // own bytes.
        before += t.data.size();
    }
    w.end_box();
    return std::move(w).finish();
}

util::Result<Bytes> write_fragment(std::uint32_t sequence_number, std::span<const FragmentTrack> tracks) {
    // The first pass only measures the moof: the data offsets change no size.
    auto sized = write_moof(tracks, sequence_number, 0);
    if (!sized) return sized.error();
    // The moof passed box_size in end_box, so its length fits 32 bits.
    const auto moof_size = static_cast<std::uint32_t>(sized->size());
    auto moof = write_moof(tracks, sequence_number, moof_size);
    if (!moof) return moof.error();

    std::uint64_t payload = 0;
    for (const auto& t : tracks) payload += t.data.size();
    auto mdat_size = box_size(payload);
    if (!mdat_size) return util::Error("fragment too large: mdat of " + std::to_string(payload) + " bytes");

    Bytes out = std::move(*moof);
    out.reserve(out.size() + *mdat_size);
    BoxWriter header;
    header.u32(*mdat_size);
    header.fourcc("mdat");
    // No box was opened, so finish cannot fail here.
    auto head = std::move(header).finish();
    out.insert(out.end(), head->begin(), head->end());
    for (const auto& t : tracks) out.insert(out.end(), t.data.begin(), t.data.end());
    return out;
}

}  // namespace mp4
