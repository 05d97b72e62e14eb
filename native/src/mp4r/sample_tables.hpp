// Decoders of the sample tables of a track (stco, co64, stsc, stts, ctts,
// stss). Each payload starts with version and flags, a 32-bit entry count
// and the entries from offset 8. The strict decoders fail when the count
// promises more entries than the payload holds; the lenient ones (ctts,
// stss) keep the entries that are there. Nothing is sized from the count
// before the payload has been seen to hold the entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mp4r/big_endian.hpp"

namespace mp4r {

struct ChunkRun {
    std::uint64_t first_chunk = 0;  // counted from 1
    std::uint64_t samples_per_chunk = 0;
};

// A stts or ctts run: `count` samples that share `value`.
struct SampleRun {
    std::uint32_t count = 0;
    std::uint32_t value = 0;
};

std::optional<std::vector<std::uint64_t>> decode_stco_table(Bytes payload);
std::optional<std::vector<std::uint64_t>> decode_co64_table(Bytes payload);
// Only the first two fields of the last entry need to be there (the third
// is not used).
std::optional<std::vector<ChunkRun>> decode_stsc_table(Bytes payload);
std::optional<std::vector<SampleRun>> decode_stts_table(Bytes payload);
std::vector<SampleRun> decode_ctts_table(Bytes payload);
std::vector<std::uint32_t> decode_stss_table(Bytes payload);

// Steps through runs, yielding each run's value once for each sample it
// counts; runs of count 0 yield nothing; none after the last run.
class RunCursor {
public:
    explicit RunCursor(std::span<const SampleRun> runs) : runs_(runs) {}
    std::optional<std::uint32_t> next_run_value();

private:
    std::span<const SampleRun> runs_;
    std::size_t run_ = 0;
    std::uint32_t used_ = 0;
};

}  // namespace mp4r
