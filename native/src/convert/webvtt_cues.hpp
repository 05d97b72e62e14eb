// Subtitle frames as WebVTT cues for the side file: the cue's lines, the
// dialogue text of ASS and SSA events, and the cue times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/model.hpp"

namespace convert {

// The lines of a cue text: split at line feeds (a carriage return before
// one goes with it), trailing white space trimmed, empty lines left out.
std::vector<std::string> cue_lines(std::string_view text);

// The text of an ASS/SSA event line: what follows its eighth comma, without
// override blocks, with "&" and "<" escaped and \N, \n, \h made line
// feeds and blanks. Empty when the line has fewer than eight commas.
std::string ass_dialogue_text(std::string_view event);

// "HH:MM:SS.mmm" of a time in whole milliseconds (negative times are 0);
// the hours may take more than two digits.
std::string vtt_time(std::int64_t ms);

// Nanoseconds as whole milliseconds, rounded half away from zero.
std::int64_t rounded_ms(__int128 ns);

// The cue block ("start --> end", the lines, an empty line) of a subtitle
// frame; none when it has no text or starts before 0. Its times are
// tick_ns × timestamp (and × duration) computed exactly in integers, then
// rounded to whole milliseconds: no floating-point step can move a time
// that lies on a half millisecond.
std::optional<std::string> cue_block(const media::Frame& frame, std::uint64_t tick_ns, bool is_ass);

}  // namespace convert
