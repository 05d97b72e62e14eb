// The esds box of an MPEG-4 audio sample entry (AAC, MP3).
#pragma once

#include <cstdint>

#include "mp4/box_writer.hpp"

namespace mp4 {

// An ES_Descriptor with a DecoderConfigDescriptor for an audio stream of
// the given object type, holding `decoder_specific_info` when it is not
// empty, and the predefined SLConfigDescriptor.
util::Result<Bytes> write_esds(std::uint32_t track_id, std::uint8_t object_type, ByteView decoder_specific_info);
// The same box appended to `w`.
void append_esds(BoxWriter& w, std::uint32_t track_id, std::uint8_t object_type, ByteView decoder_specific_info);

}  // namespace mp4
