// The HEVC codec string in the RFC 6381 form that the page's media source expects.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mp4 {

// From an HEVC decoder configuration record (the hvcC payload, without the
// box header). A record too short to hold the level gives "hvc1".
std::string hevc_codec_string(std::span<const std::uint8_t> hvcc);

}  // namespace mp4
