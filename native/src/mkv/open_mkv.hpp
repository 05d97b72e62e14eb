// Opening a Matroska file: the tracks, timecode scale, duration and where
// the Cues lie, read up to the first Cluster.
#pragma once

#include <memory>

#include "ends.hpp"
#include "media/model.hpp"
#include "media/positioned_reader.hpp"

namespace mkv {

struct MkvHeader {
    media::ContainerInfo info;
    // Stands just after the header of the first Cluster, so that the frame
    // source goes on from there without a new request.
    media::PositionedReader reader;
};

media::Result<MkvHeader> open_mkv(std::shared_ptr<ends::Source> source);

}  // namespace mkv
