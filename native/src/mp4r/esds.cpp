/*
 * Reads MPEG-4 descriptors out of an esds payload. read_descriptor_header splits one descriptor
 * into its tag, payload and remainder, and parse_esds uses it to follow the ES_Descriptor to its
 * DecoderConfigDescriptor and then to the DecoderSpecificInfo.
 */
#include "mp4r/esds.hpp"

namespace mp4r {

namespace {

constexpr std::uint8_t kEsDescriptor = 3;
constexpr std::uint8_t kDecoderConfig = 4;
constexpr std::uint8_t kDecoderSpecificInfo = 5;
// objectTypeIndication, streamType, buffer size, maximum and average bit rate.
constexpr std::size_t kDecoderConfigFixed = 13;

}  // namespace

std::optional<Descriptor> read_descriptor_header(Bytes bytes) {
    // Needs the tag and at least one size byte.
    if (bytes.size() < 2) return std::nullopt;
    std::size_t at = 1;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t b = bytes[at++];
        // Example: the size bytes 0x81 0x05 give (1 << 7) | 5 = 133.
        size = (size << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    // The size is compared with what is left, so a huge size cannot overflow at + size.
    if (size > bytes.size() - at) return std::nullopt;
    return Descriptor{bytes[0], bytes.subspan(at, size), bytes.subspan(at + size)};
}

std::optional<EsdsInfo> parse_esds(Bytes esds) {
    if (esds.size() <= 5) return std::nullopt;
    // The first four bytes are the full box's version and flags.
    auto es = read_descriptor_header(esds.subspan(4));
    if (!es || es->tag != kEsDescriptor || es->payload.size() <= 2) return std::nullopt;
    const Bytes d = es->payload;
    // The flags byte follows the 16-bit ES_ID: bit 7 dependsOn, bit 6 URL, bit 5 OCR, and each set
    // bit adds a field to skip.
    const std::uint8_t flags = d[2];
    std::size_t at = 3;
    if (flags & 0x80) at += 2;  // dependsOn_ES_ID
    if (flags & 0x40) {         // URL
        if (at >= d.size()) return std::nullopt;
        // The URL is a length byte followed by that many bytes.
        at += 1 + std::size_t(d[at]);
    }
    if (flags & 0x20) at += 2;  // OCR_ES_Id
    // Leaves at least two bytes for the next descriptor's tag and size, and catches skips that ran
    // past the end.
    if (at >= d.size() || d.size() - at <= 1) return std::nullopt;
    auto config = read_descriptor_header(d.subspan(at));
    if (!config || config->tag != kDecoderConfig || config->payload.empty()) return std::nullopt;
    EsdsInfo info{config->payload[0], {}};
    // The DecoderSpecificInfo follows the 13 fixed bytes; when it is missing or has another tag,
    // the object type is still returned, with empty info.
    if (config->payload.size() > 12) {
        auto specific = read_descriptor_header(config->payload.subspan(kDecoderConfigFixed));
        if (specific && specific->tag == kDecoderSpecificInfo) info.specific_info = specific->payload;
    }
    return info;
}

}  // namespace mp4r
