// The built-in converter's X-Tracks list, from the readers' track records:
// the audio tracks it can play and every subtitle track of the source.
#pragma once

#include <span>
#include <string>

#include "media/model.hpp"

namespace convert {

// A subtitle track whose cues can go into the WebVTT side file: one of the
// text codecs, and not compressed (header stripping does not count).
bool is_text_subtitle(const media::Track& track);

// One audio item: codec family, channel layout, default flag, title.
std::string audio_track_json(const media::Track& track);
// One subtitle item, whatever its codec; only text tracks are offered.
std::string subtitle_track_json(const media::Track& track);

// The TrackList text: the audio candidates in the order the converter
// chose them, then the source's subtitle tracks in file order.
std::string tracks_json(std::span<const media::Track> audio, std::span<const media::Track> subtitles);

}  // namespace convert
