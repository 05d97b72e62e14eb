// The codec string of an output track, in the RFC 6381 form that the page
// asks its media source about (the converter's X-Codecs).
#pragma once

#include <string>

#include "mp4/init_track.hpp"

namespace mp4 {

std::string writer_codec_string(const InitTrack& track);

}  // namespace mp4
