// The MPEG-4 elementary stream descriptor (esds) of an mp4a sample entry:
// the object type of the stream and its decoder configuration.
#pragma once

#include <cstdint>
#include <optional>

#include "mp4r/big_endian.hpp"

namespace mp4r {

struct Descriptor {
    std::uint8_t tag = 0;
    Bytes payload;
    Bytes rest;  // the bytes after the descriptor
};

struct EsdsInfo {
    std::uint8_t object_type = 0;  // objectTypeIndication
    Bytes specific_info;           // DecoderSpecificInfo payload, empty when absent
};

// A descriptor's tag and size (1 to 4 bytes of 7 bits, a set top bit
// meaning another follows); none when it does not fit `bytes`.
std::optional<Descriptor> read_descriptor_header(Bytes bytes);
// The esds payload's object type and decoder-specific info; none when the
// descriptors are malformed.
std::optional<EsdsInfo> parse_esds(Bytes esds);

}  // namespace mp4r
