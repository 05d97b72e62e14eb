// Codec configurations of sound entries: the input as an esds payload, its
// DecoderSpecificInfo as an AudioSpecificConfig, and as dac3 and dec3
// payloads; then as the payload of an mp4a and of an ac-3 sample entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mp4r/channel_count.hpp"
#include "mp4r/esds.hpp"
#include "mp4r/sample_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const mp4r::Bytes in(data, size);
    if (auto esds = mp4r::parse_esds(in)) {
        const auto& info = esds->specific_info;
        if (!info.empty() && (info.data() < data || info.data() + info.size() > data + size)) __builtin_trap();
        (void)mp4r::aac_config_channels(esds->specific_info);
    }
    (void)mp4r::read_descriptor_header(in);
    (void)mp4r::dac3_channels(in);
    (void)mp4r::dec3_channels(in);
    for (const char* type : {"mp4a", "ac-3", "ec-3"}) {
        mp4r::Box entry;
        std::copy_n(type, 4, entry.type.data());
        entry.payload = in;
        (void)mp4r::read_sample_entry(entry);
    }
    return 0;
}
