// The shift that a track's edit list (edts/elst) applies to its sample times.
#pragma once

#include <cstdint>

#include "mp4r/big_endian.hpp"

namespace mp4r {

// Media timescale units to subtract from every sample time of the track
// (`trak` is the trak payload): the first edit's media time, less the
// empty edits before it (an empty edit delays the track). 0 without an
// edit list. At most the first four edits are looked at.
std::int64_t edit_shift(Bytes trak, std::uint32_t media_timescale, double movie_timescale);

// A float converted to a signed 64-bit number: not-a-number gives 0, values
// beyond the range the nearest limit, fractions are cut.
std::int64_t saturating_i64(double value);

}  // namespace mp4r
