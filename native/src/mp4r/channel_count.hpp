// Audio channel counts from codec configurations. Muxers write 2 into the
// sample entry's own channel field whatever the stream holds, so the
// configuration is the one to believe when it says.
#pragma once

#include <cstdint>
#include <optional>

#include "mp4r/big_endian.hpp"

namespace mp4r {

// From an AAC AudioSpecificConfig; none when it is too short or its channel
// configuration leaves the count to a program config element. Parametric
// stereo (HE-AAC v2) counts a mono configuration as the two channels it
// decodes to.
std::optional<std::uint32_t> aac_config_channels(Bytes config);
// From a dac3 payload (AC-3): the coding mode's channels plus the LFE.
std::optional<std::uint32_t> dac3_channels(Bytes dac3);
// From a dec3 payload (E-AC-3): the first independent substream's channels,
// with the locations its dependent substreams add.
std::optional<std::uint32_t> dec3_channels(Bytes dec3);

}  // namespace mp4r
