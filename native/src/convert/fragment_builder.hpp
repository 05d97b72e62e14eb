// The converter's fragment builder: the frames gathered since the last cut
// as one movie fragment, video on 90 kHz decode times that rise strictly and
// audio on a running sample clock that follows the source within 1/20 s.
#pragma once

#include <cstdint>
#include <vector>

#include "convert/session.hpp"
#include "mp4/fragment_track.hpp"

namespace convert {

// One fragment (moof and mdat), or no bytes when nothing is pending. Fails
// only when the writer cannot write the fragment.
util::Result<media::Bytes> build_fragment(ConvertSession& session);

// Source ticks in units of `timescale`, exact, truncated toward zero.
std::int64_t ticks_to_timescale(std::int64_t ticks, std::uint64_t tick_ns, std::uint64_t timescale);

// The video track of a fragment from its frames in the order received:
// decode times from the sorted presentation times, each above the previous
// and the first at or after `next_dts` (where the previous fragment's last
// sample ended), each sample lasting up to the next one's decode time, the
// last up to `next_pts` or the default duration. Sets `next_dts` to the end
// of the last sample, so that no sample ever overlaps the next fragment.
mp4::FragmentTrack video_fragment_track(std::vector<media::Frame> frames, std::optional<std::int64_t> next_pts,
                                        std::uint64_t default_duration_ns, std::uint64_t tick_ns,
                                        std::optional<std::int64_t>& next_dts);

}  // namespace convert
