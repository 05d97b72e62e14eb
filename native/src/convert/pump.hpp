// The converter's demultiplexing pump: takes frames from the session's frame
// source, keeps those of the chosen tracks, learns the audio configuration
// of AC-3, E-AC-3 and MP3 from their frames, writes subtitle cues to the side
// file, and says when a fragment is ready to build.
#pragma once

#include <cstdint>

#include "convert/session.hpp"

namespace convert {

// A fragment is cut at the first video key frame a second or more after its
// first frame. These bound it when key frames are rare: a fragment also ends
// before its frames pass this many bytes or this much time, so a film is
// never held whole in memory and no size field of a fragment can wrap.
inline constexpr std::uint64_t kMaxFragmentBytes = 32ull * 1024 * 1024;
inline constexpr std::int64_t kMaxFragmentNs = 10'000'000'000;
// Tiny or empty frames (a laced Matroska block holds up to 256 of them in a
// few hundred bytes) cost their record and their entry in the fragment's
// tables, whatever their bytes: a held frame counts that much beside its
// bytes against kMaxFragmentBytes, and a fragment holds at most this many
// frames (far more than 10 s of any real picture and sound).
inline constexpr std::uint64_t kFrameOverhead = sizeof(media::Frame) + 64;
inline constexpr std::size_t kMaxFragmentFrames = 20'000;

inline std::uint64_t frame_cost(const media::Frame& frame) { return frame.data.size() + kFrameOverhead; }

// True when a fragment is ready (then call build_fragment), false at the
// end of the stream or once the stop limit is reached; a frame source
// failure is passed on and leaves the session as it was.
util::Result<bool> pump_blocks(ConvertSession& session);

// The ADTS header of an AAC frame removed (7 bytes, or 9 with a CRC); a
// frame no longer than its header becomes empty.
void strip_adts(media::Bytes& frame);

// The sample rate, channel count and samples per frame of an MPEG audio
// frame header; none when the frame cannot start the stream.
struct Mp3Config {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_frame = 0;
};
std::optional<Mp3Config> mp3_config(const media::Bytes& frame);

}  // namespace convert
