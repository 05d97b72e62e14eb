// One trak of the movie box as a track: its number, kind, language and codec
// (the sample index is built apart, see sample_index.hpp).
#pragma once

#include <optional>
#include <string>

#include "media/model.hpp"
#include "mp4r/big_endian.hpp"

namespace mp4r {

struct TrakInfo {
    media::Track track;  // flag_default is left for the caller to decide
    Bytes stbl;
    std::uint32_t media_timescale = 0;
    bool is_text = false;
};

// None when the trak lacks what a usable track needs: tkhd, mdhd with a
// timescale, a handler of video, sound or text, and a sample entry that its
// codec can use.
std::optional<TrakInfo> read_trak(Bytes trak);

std::string default_language();
// The text when every character is a to z; otherwise none.
std::optional<std::string> keep_lowercase_language(std::string text);

}  // namespace mp4r
