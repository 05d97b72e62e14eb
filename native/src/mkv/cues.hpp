// Reading the Cues into a sorted list of cue points, for starting at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ends.hpp"
#include "media/model.hpp"

namespace mkv {

// Sorted by time (signed), ties by position. Without a cues position, or
// when no Cues element stands there, the list is empty. The cue's position
// for `preferred` is taken where a cue point has several.
media::Result<std::vector<media::CueEntry>> read_cues(std::shared_ptr<ends::Source> source,
                                                      const media::ContainerInfo& info, std::uint64_t preferred);

}  // namespace mkv
