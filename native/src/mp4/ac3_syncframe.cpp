/*
 * Reads AC-3 and E-AC-3 syncframe headers, which start with the 0x0B77 sync word, and turns them
 * into dac3 and dec3 box payloads with the sample rate and channel count, or into a sample count
 * for a whole buffer of frames. Byte-aligned fields are read straight from fixed offsets.
 * BitReader is used only for bits that are not byte aligned, and BitWriter packs the payload
 * fields. The functions share only the constant tables and keep no state.
 */
#include "mp4/ac3_syncframe.hpp"

#include <algorithm>
#include <limits>

#include "mp4/bits.hpp"

namespace mp4 {

namespace {

// Channels by audio coding mode, before the LFE channel.
constexpr std::uint16_t kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// By fscod 0-2, then by fscod2 0-2 when fscod is 3.
constexpr std::uint32_t kSampleRates[6] = {48000, 44100, 32000, 24000, 22050, 16000};
// Audio blocks per frame by numblkscod.
constexpr std::uint32_t kBlocks[4] = {1, 2, 3, 6};

bool starts_with_sync(std::span<const std::uint8_t> b) { return b.size() >= 2 && b[0] == 0x0B && b[1] == 0x77; }

}  // namespace

std::uint32_t ac3_frame_samples(std::span<const std::uint8_t> bytes) {
    // Fewer than 6 bytes cannot hold the fields read below, so the default frame length is
    // returned.
    if (bytes.size() < 6) return 1536;
    std::uint64_t total = 0;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 6) {
        auto frame = bytes.subspan(pos);
        if (!starts_with_sync(frame)) break;
        const std::uint8_t b4 = frame[4];
        // A byte 4 of 0xC0 or more has fscod 3, where the next two bits are fscod2 and a frame
        // always has 6 blocks. Otherwise numblkscod picks the block count, for example b4 = 0x20
        // gives 3 blocks, so 768 samples.
        const std::uint64_t samples = b4 >= 0xC0 ? 1536 : 256 * kBlocks[(b4 >> 4) & 3];
        // The top two bits of byte 2 are 1 for a frame of a dependent substream, whose samples
        // belong to the same time span as its independent frame.
        const bool dependent = (frame[2] >> 6) == 1;
        if (!dependent) total += samples;
        // An 11-bit frame size in 16-bit words, minus one. For example, low bits 1 and byte 3 =
        // 0x7F give 383, so 768 bytes. The length is at least 2, so the loop always advances.
        const std::size_t length = 2 * ((std::size_t(frame[2] & 7) << 8 | frame[3]) + 1);
        // A frame cut off by the buffer end has already been counted before the loop stops.
        if (frame.size() < length) break;
        pos += length;
    }
    // This also covers a buffer that does not start with a sync word or holds only dependent
    // frames.
    if (total == 0) return 1536;
    // Only a buffer of millions of tiny frames comes near; it saturates.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<Ac3Config> dac3_payload(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || !starts_with_sync(bytes)) return std::nullopt;
    const unsigned fscod = bytes[4] >> 6;
    // Only fscod 0 to 2 index the AC-3 rates. Index 3 would pick an E-AC-3 reduced rate.
    if (fscod == 3) return std::nullopt;
    const unsigned frmsizecod = bytes[4] & 0x3F;
    const unsigned bsid = bytes[5] >> 3;
    const unsigned bsmod = bytes[5] & 7;
    const unsigned acmod = bytes[6] >> 5;
    // Optional mix levels sit between acmod and the LFE flag.
    unsigned lfe_bit = 3;
    if ((acmod & 1) && acmod != 1) lfe_bit += 2;  // cmixlev
    if (acmod & 4) lfe_bit += 2;                  // surmixlev
    if (acmod == 2) lfe_bit += 2;                 // dsurmod
    BitReader reader(bytes.subspan(6), lfe_bit);
    // The bit lies in byte 6 and the size check above guarantees 8 bytes, so the read cannot fail.
    const unsigned lfeon = *reader.read_bits(1);  // within byte 6: at most bit 7

    BitWriter w;
    w.put_bits(fscod, 2);
    w.put_bits(bsid, 5);
    w.put_bits(bsmod, 3);
    w.put_bits(acmod, 3);
    w.put_bits(lfeon, 1);
    // Each pair of frmsizecod values shares one bit rate, for example 28 and 29 both give 14.
    w.put_bits(frmsizecod >> 1, 5);  // bit rate code
    w.put_bits(0, 5);
    Ac3Config config;
    config.sample_rate = kSampleRates[fscod];
    // Exactly 24 bits were written, so the writer holds exactly 3 bytes.
    std::copy_n(w.bytes().begin(), 3, config.dac3.begin());
    // For example, acmod 7 with LFE gives 5 + 1 = 6 channels.
    config.channels = static_cast<std::uint16_t>(kAcmodChannels[acmod] + lfeon);
    return config;
}

std::optional<Eac3Config> dec3_payload(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || !starts_with_sync(bytes)) return std::nullopt;
    const std::uint8_t b4 = bytes[4];
    const unsigned fscod = b4 >> 6;
    const unsigned numblkscod_or_fscod2 = (b4 >> 4) & 3;
    const unsigned acmod = (b4 >> 1) & 7;
    std::uint32_t sample_rate = 0, samples_per_frame = 0;
    if (fscod != 3) {
        sample_rate = kSampleRates[fscod];
        samples_per_frame = 256 * kBlocks[numblkscod_or_fscod2];
    } else {
        // fscod2 3 is the reserved case. fscod2 0 to 2 select the reduced rates at indexes 3 to 5,
        // always with 6 blocks.
        if (numblkscod_or_fscod2 == 3) return std::nullopt;
        sample_rate = kSampleRates[3 + numblkscod_or_fscod2];
        samples_per_frame = 1536;
    }
    // Bit 23 after byte 2 is the last bit of byte 4, the LFE flag. The 5-bit bsid follows at the
    // top of byte 5.
    BitReader reader(bytes.subspan(2), 23);
    auto lfeon = reader.read_bits(1);
    auto bsid = reader.read_bits(5);
    if (!lfeon || !bsid) return std::nullopt;

    const std::uint64_t frmsiz = std::uint64_t(bytes[2] & 7) << 8 | bytes[3];
    // Frame bits are 16 times (frmsiz + 1), times frames per second, in kbit/s, clamped to the
    // 13-bit field. For example, frmsiz 767 at 48000 Hz with 1536 samples gives 384.
    const std::uint64_t data_rate =
        std::min<std::uint64_t>(std::uint64_t{sample_rate} * (frmsiz + 1) * 16 / samples_per_frame / 1000, 8191);

    // Forty bits (5 bytes) describing one independent substream built from this frame alone.
    BitWriter w;
    w.put_bits(static_cast<std::uint32_t>(data_rate), 13);
    w.put_bits(0, 3);  // independent substreams minus one
    w.put_bits(fscod, 2);
    w.put_bits(*bsid, 5);
    w.put_bits(0, 1);  // reserved
    w.put_bits(0, 1);  // asvc
    w.put_bits(0, 3);  // bsmod
    w.put_bits(acmod, 3);
    w.put_bits(*lfeon, 1);
    w.put_bits(0, 3);  // reserved
    w.put_bits(0, 4);  // dependent substreams
    w.put_bits(0, 1);  // reserved
    Eac3Config config;
    config.dec3 = w.bytes();
    config.sample_rate = sample_rate;
    config.channels = static_cast<std::uint16_t>(kAcmodChannels[acmod] + *lfeon);
    config.samples_per_frame = samples_per_frame;
    return config;
}

}  // namespace mp4
