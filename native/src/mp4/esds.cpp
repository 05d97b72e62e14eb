#include "mp4/esds.hpp"

namespace mp4 {

void append_esds(BoxWriter& w, std::uint32_t track_id, std::uint8_t object_type, ByteView decoder_specific_info) {
    w.begin_full_box("esds", 0, 0);
    w.begin_descriptor(3);  // ES_Descriptor
    w.u16(static_cast<std::uint16_t>(track_id));
    w.u8(0);                // no dependency, no URL, no OCR stream
    w.begin_descriptor(4);  // DecoderConfigDescriptor
    w.u8(object_type);
    w.u8(0x15);  // stream type 5 (audio), not upstream, reserved bit set
    w.u24(0);    // buffer size
    w.u32(0);    // maximum bit rate
    w.u32(0);    // average bit rate
    if (!decoder_specific_info.empty()) {
        w.begin_descriptor(5);
        w.bytes(decoder_specific_info);
        w.end_descriptor();
    }
    w.end_descriptor();
    w.begin_descriptor(6);  // SLConfigDescriptor
    w.u8(0x02);             // predefined
    w.end_descriptor();
    w.end_descriptor();
    w.end_box();
}

util::Result<Bytes> write_esds(std::uint32_t track_id, std::uint8_t object_type, ByteView decoder_specific_info) {
    BoxWriter w;
    append_esds(w, track_id, object_type, decoder_specific_info);
    return std::move(w).finish();
}

}  // namespace mp4
