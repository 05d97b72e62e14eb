/*
 * Derives the RFC 6381 codec string of a track by visiting its codec variant. The H.264 and AAC
 * strings come from bytes of their configuration records, HEVC goes to hevc_codec_string, and
 * every other codec maps to a fixed string.
 */
#include "mp4/codec_string.hpp"

#include "mp4/hevc_codec_string.hpp"

namespace mp4 {

std::string writer_codec_string(const InitTrack& track) {
    struct Visitor {
        std::string operator()(const H264& c) {
            // Profile, compatibility and level: bytes 1 to 3 of the avcC.
            if (c.avcc.size() < 4) return "avc1.640028";
            static constexpr char digits[] = "0123456789abcdef";
            std::string out = "avc1.";
            // Two lowercase hex digits per byte. For example, 64 00 1F gives avc1.64001f.
            for (std::size_t i = 1; i <= 3; ++i) {
                out += digits[c.avcc[i] >> 4];
                out += digits[c.avcc[i] & 0xF];
            }
            return out;
        }
        std::string operator()(const Hevc& c) { return hevc_codec_string(c.hvcc); }
        std::string operator()(const Aac& c) {
            // The audio object type, the top 5 bits of the AudioSpecificConfig.
            unsigned object_type = c.audio_specific_config.empty() ? 0 : c.audio_specific_config[0] >> 3;
            return "mp4a.40." + std::to_string(object_type == 0 ? 2 : object_type);
        }
        std::string operator()(const Ac3&) { return "ac-3"; }
        std::string operator()(const Eac3&) { return "ec-3"; }
        std::string operator()(const Mp3&) { return "mp4a.6B"; }
        std::string operator()(const Flac&) { return "flac"; }
    };
    return std::visit(Visitor{}, track.codec);
}

}  // namespace mp4
