// The Matroska reader and frame source: open a file, read its cues, and take
// its frames from a Cluster on.
#pragma once

#include "mkv/cues.hpp"
#include "mkv/frames.hpp"
#include "mkv/open_mkv.hpp"
#include "mkv/track_entry.hpp"
