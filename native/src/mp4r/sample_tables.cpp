/*
 * Decodes the counted tables of the sample table boxes. strict_table and lenient_table both read
 * the count at offset 4 and each entry at 8 plus its index times the entry size. The strict one
 * refuses a count larger than the whole entries present; the lenient one keeps just those entries.
 * stsc has its own decoder, because its last entry may be 4 bytes short. RunCursor expands stts or
 * ctts runs into one value per sample.
 */
#include "mp4r/sample_tables.hpp"

namespace mp4r {

namespace {

constexpr std::size_t kTableStart = 8;

// How many whole entries of `entry_size` bytes follow the table's header.
std::uint64_t entries_present(Bytes payload, std::size_t entry_size) {
    // A partial trailing entry is not counted: a 27-byte payload with 8-byte entries holds 2.
    return payload.size() < kTableStart ? 0 : (payload.size() - kTableStart) / entry_size;
}

std::optional<std::uint32_t> entry_count(Bytes payload) {
    if (payload.size() < kTableStart) return std::nullopt;
    return be32(payload, 4);
}

template <class T, class Read>
std::optional<std::vector<T>> strict_table(Bytes payload, std::size_t entry_size, Read read) {
    auto count = entry_count(payload);
    // The count is checked before reserve, so a huge count in the file cannot size memory.
    if (!count || *count > entries_present(payload, entry_size)) return std::nullopt;
    std::vector<T> out;
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) out.push_back(read(kTableStart + i * entry_size));
    return out;
}

template <class T, class Read>
std::vector<T> lenient_table(Bytes payload, std::size_t entry_size, Read read) {
    auto count = entry_count(payload);
    if (!count) return {};
    const std::uint64_t n = std::min<std::uint64_t>(*count, entries_present(payload, entry_size));
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < n; ++i) out.push_back(read(kTableStart + i * entry_size));
    return out;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> decode_stco_table(Bytes payload) {
    return strict_table<std::uint64_t>(payload, 4, [&](std::size_t at) { return std::uint64_t(be32(payload, at)); });
}

std::optional<std::vector<std::uint64_t>> decode_co64_table(Bytes payload) {
    return strict_table<std::uint64_t>(payload, 8, [&](std::size_t at) { return be64(payload, at); });
}

std::optional<std::vector<ChunkRun>> decode_stsc_table(Bytes payload) {
    auto count = entry_count(payload);
    if (!count) return std::nullopt;
    // The last entry's unused third field may be cut off: 4 bytes of grace.
    if (*count > 0 && *count > (payload.size() - kTableStart + 4) / 12) return std::nullopt;
    std::vector<ChunkRun> out;
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::size_t at = kTableStart + i * 12;
        out.push_back({be32(payload, at), be32(payload, at + 4)});
    }
    return out;
}

std::optional<std::vector<SampleRun>> decode_stts_table(Bytes payload) {
    return strict_table<SampleRun>(payload, 8,
                                   [&](std::size_t at) { return SampleRun{be32(payload, at), be32(payload, at + 4)}; });
}

std::vector<SampleRun> decode_ctts_table(Bytes payload) {
    return lenient_table<SampleRun>(payload, 8,
                                    [&](std::size_t at) { return SampleRun{be32(payload, at), be32(payload, at + 4)}; });
}

std::vector<std::uint32_t> decode_stss_table(Bytes payload) {
    return lenient_table<std::uint32_t>(payload, 4, [&](std::size_t at) { return be32(payload, at); });
}

std::optional<std::uint32_t> RunCursor::next_run_value() {
    // Runs of count 0 are stepped over, and used_ restarts at 0 on each new run.
    while (run_ < runs_.size()) {
        if (used_ < runs_[run_].count) {
            ++used_;
            return runs_[run_].value;
        }
        ++run_;
        used_ = 0;
    }
    return std::nullopt;
}

}  // namespace mp4r
