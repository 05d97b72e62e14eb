// What the converter learns from AC-3 and E-AC-3 syncframes (ETSI TS 102 366):
// the configuration boxes' payloads and the samples a buffer of frames holds.
// Input is a frame from the source file; nothing here trusts its fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mp4 {

struct Ac3Config {
    std::uint32_t sample_rate = 0;
    std::array<std::uint8_t, 3> dac3{};
    std::uint16_t channels = 0;
};

struct Eac3Config {
    std::vector<std::uint8_t> dec3;  // 5 bytes
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_frame = 0;
};

// Samples in a buffer of E-AC-3 syncframes, dependent substreams not
// counted; 1536 when none can be counted.
std::uint32_t ac3_frame_samples(std::span<const std::uint8_t> bytes);

// From an AC-3 syncframe; none when it is not one or its rate is reserved.
std::optional<Ac3Config> dac3_payload(std::span<const std::uint8_t> bytes);

// From an E-AC-3 syncframe; none when it is not one or its rate is reserved.
std::optional<Eac3Config> dec3_payload(std::span<const std::uint8_t> bytes);

}  // namespace mp4
