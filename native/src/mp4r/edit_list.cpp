/*
 * Turns a track's edit list into one shift in media units. edit_shift walks the elst entries and
 * sums the empty edits until the first edit that has a media time, and saturating_i64 clamps the
 * conversion of each empty edit's duration.
 */
#include "mp4r/edit_list.hpp"

#include <cmath>
#include <limits>

#include "mp4r/boxes.hpp"

namespace mp4r {

std::int64_t saturating_i64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // -2^63 is the limit itself, so this catches only values below the range.
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::int64_t edit_shift(Bytes trak, std::uint32_t media_timescale, double movie_timescale) {
    auto edts = find_box(trak, "edts");
    if (!edts) return 0;
    auto elst = find_box(*edts, "elst");
    if (!elst || elst->size() < 8) return 0;
    const std::uint32_t count = be32(*elst, 4);
    // Version 1 entries hold a 64-bit segment duration, a 64-bit media time and a 4-byte rate (20
    // bytes); version 0 uses 32-bit fields (12 bytes).
    const bool wide = (*elst)[0] == 1;
    const std::size_t entry_size = wide ? 20 : 12;
    // Sums wrap like the file's own arithmetic would, without overflow.
    std::uint64_t running = 0;
    for (std::uint32_t i = 0; i < count && i < 4; ++i) {
        const std::size_t at = 8 + i * entry_size;
        const std::size_t media_at = at + (wide ? 8 : 4);
        // An entry that is cut short ends the walk, returning what the empty edits before it add
        // up to.
        if (!holds(*elst, media_at, wide ? 8 : 4)) break;
        // Version 0 media times are read as signed 32-bit so that -1, the mark of an empty edit,
        // survives the widening.
        const std::int64_t media_time = wide ? static_cast<std::int64_t>(be64(*elst, media_at))
                                             : static_cast<std::int32_t>(be32(*elst, media_at));
        if (media_time != -1) return static_cast<std::int64_t>(running + static_cast<std::uint64_t>(media_time));
        const double segment = wide ? static_cast<double>(be64(*elst, at)) : static_cast<double>(be32(*elst, at));
        // Example: an empty edit of 2000 units at movie timescale 1000, with media timescale
        // 48000, gives 96000; if the next edit has media time 0, the shift is -96000, which moves
        // every sample 2 seconds later.
        const double units = segment / movie_timescale * static_cast<double>(media_timescale);
        running -= static_cast<std::uint64_t>(saturating_i64(units));
    }
    return static_cast<std::int64_t>(running);
}

}  // namespace mp4r
