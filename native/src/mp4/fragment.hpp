// Movie fragments: a moof that describes one run of samples per track,
// then one mdat with their bytes.
#pragma once

#include <span>

#include "mp4/fragment_track.hpp"

namespace mp4 {

// moof then mdat. Fails, rather than write a size or data offset that
// wrapped, when the fragment is too large for its 32-bit fields.
util::Result<Bytes> write_fragment(std::uint32_t sequence_number, std::span<const FragmentTrack> tracks);

// The moof alone; `moof_size` is the moof's own length, from which the
// data offsets into the following mdat are counted.
util::Result<Bytes> write_moof(std::span<const FragmentTrack> tracks, std::uint32_t sequence_number,
                               std::uint32_t moof_size);

// The data offset of a track whose bytes start `before` bytes into the
// mdat's payload; none when it does not fit the signed 32-bit field.
std::optional<std::int32_t> trun_data_offset(std::uint64_t moof_size, std::uint64_t before);

}  // namespace mp4
