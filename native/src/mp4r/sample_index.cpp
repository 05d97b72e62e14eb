/*
 * Flattens a track's sample tables into one IndexEntry per sample. read_tables decodes stsz, the
 * chunk offsets, stsc and stts, then counts how many samples the chunks really hold. That count is
 * capped by stsz's sample count, by the length of the size list when sizes vary, and by the file
 * length when one size is fixed. build_sample_index places samples end to end from each chunk's
 * offset, times them by walking the stts deltas and ctts offsets together, and marks key frames
 * from stss. sample_count shares read_tables, so it gives the number build_sample_index would
 * index before its max_entries check.
 */
#include "mp4r/sample_index.hpp"

#include <algorithm>

#include "mp4r/boxes.hpp"
#include "mp4r/sample_tables.hpp"

namespace mp4r {

namespace {

// stsz: one size for every sample, or (size 0) a list of sizes from offset 12.
struct SampleSizes {
    std::uint32_t fixed = 0;
    std::uint32_t count = 0;
    Bytes list;  // the bytes of the list that are there

    // Only whole 4-byte entries count; 1 to 3 trailing bytes are ignored.
    std::uint64_t listed() const { return list.size() / 4; }
};

std::optional<SampleSizes> read_stsz(Bytes stbl) {
    auto stsz = find_box(stbl, "stsz");
    // The 12 bytes are version and flags, the fixed size at 4 and the count at 8. The list is
    // checked against the count only later, in read_tables.
    if (!stsz || stsz->size() < 12) return std::nullopt;
    SampleSizes s{be32(*stsz, 4), be32(*stsz, 8), stsz->subspan(12)};
    return s;
}

std::optional<std::vector<std::uint64_t>> chunk_offsets(Bytes stbl) {
    // stco wins when both boxes are present; an stco under 8 bytes fails without falling back to
    // co64.
    if (auto stco = find_box(stbl, "stco")) return stco->size() < 8 ? std::nullopt : decode_stco_table(*stco);
    if (auto co64 = find_box(stbl, "co64")) return co64->size() < 8 ? std::nullopt : decode_co64_table(*co64);
    return std::nullopt;
}

// Chunk sample counts from stsc, for chunk numbers that only go up.
class ChunkCursor {
public:
    explicit ChunkCursor(const std::vector<ChunkRun>& runs) : runs_(runs) {}
    // Chunk numbers count from 1 and the cursor only moves forward, so calls must come in
    // non-decreasing chunk order. With runs {1,10},{3,5}, chunks 1 and 2 give 10 and chunk 3 on
    // gives 5. A chunk before the first run gives 0, and an empty stsc gives 0 for every chunk.
    std::uint64_t samples_in(std::uint64_t chunk) {
        if (runs_.empty()) return 0;
        while (at_ + 1 < runs_.size() && runs_[at_ + 1].first_chunk <= chunk) ++at_;
        return chunk < runs_[at_].first_chunk ? 0 : runs_[at_].samples_per_chunk;
    }

private:
    const std::vector<ChunkRun>& runs_;
    std::size_t at_ = 0;
};

// (decoding time + offset - shift) in microseconds: the sum wraps, the
// scaling is exact in 128 bits and truncates toward zero.
std::int64_t to_us(std::uint64_t decode_time, std::int32_t offset, std::int64_t shift, std::uint32_t timescale) {
    // The offset is sign-extended and the shift subtracted in unsigned arithmetic, then read back
    // as signed. For example, decode time 1000, offset 0, shift 2000 gives -1000 units.
    const auto units = static_cast<std::int64_t>(decode_time + static_cast<std::uint64_t>(std::int64_t(offset)) -
                                                 static_cast<std::uint64_t>(shift));
    // The 128-bit product cannot overflow. Truncation is toward zero: -1 unit at timescale 3 gives
    // -333333.
    return static_cast<std::int64_t>(static_cast<__int128>(units) * 1000000 / timescale);
}

}  // namespace

namespace {

// The decoded tables of one track, and how many samples they describe.
struct Tables {
    SampleSizes sizes;
    std::vector<std::uint64_t> chunks;
    std::vector<ChunkRun> stsc;
    std::vector<SampleRun> stts;
    std::uint64_t samples = 0;
};

std::optional<Tables> read_tables(Bytes stbl, std::optional<std::uint64_t> file_len) {
    auto sizes = read_stsz(stbl);
    if (!sizes) return std::nullopt;
    auto chunks = chunk_offsets(stbl);
    if (!chunks) return std::nullopt;
    auto stsc_box = find_box(stbl, "stsc");
    if (!stsc_box || stsc_box->size() < 8) return std::nullopt;
    auto stsc = decode_stsc_table(*stsc_box);
    if (!stsc) return std::nullopt;
    auto stts_box = find_box(stbl, "stts");
    if (!stts_box || stts_box->size() <= 7) return std::nullopt;
    auto stts = decode_stts_table(*stts_box);
    if (!stts) return std::nullopt;

    // How many samples the chunks describe, counted before anything is
    // stored, so that no count of the file sizes memory on its own.
    std::uint64_t wanted = 0;
    {
        ChunkCursor cursor(*stsc);
        // Each chunk's share is clipped, so wanted never exceeds the stsz count, and the loop
        // stops at whichever runs out first.
        for (std::size_t c = 0; c < chunks->size() && wanted < sizes->count; ++c)
            wanted += std::min<std::uint64_t>(cursor.samples_in(c + 1), sizes->count - wanted);
    }
    if (sizes->fixed == 0) {
        // When sizes vary, every counted sample must have a listed size or the track is refused.
        // When the size is fixed, the count is capped by what the file can hold: file_len 1000
        // with size 300 gives at most 3. Without a file length there is no cap.
        if (wanted > sizes->listed()) return std::nullopt;
    } else if (file_len) {
        wanted = std::min<std::uint64_t>(wanted, *file_len / sizes->fixed);
    }
    return Tables{*sizes, std::move(*chunks), std::move(*stsc), std::move(*stts), wanted};
}

}  // namespace

std::optional<std::uint64_t> sample_count(Bytes stbl, std::optional<std::uint64_t> file_len) {
    auto tables = read_tables(stbl, file_len);
    if (!tables) return std::nullopt;
    return tables->samples;
}

std::optional<std::vector<IndexEntry>> build_sample_index(Bytes stbl, std::uint32_t media_timescale,
                                                          std::int64_t shift, const IndexLimits& limits) {
    if (media_timescale == 0) return std::nullopt;
    auto tables = read_tables(stbl, limits.file_len);
    if (!tables) return std::nullopt;
    const SampleSizes& sizes = tables->sizes;
    const std::vector<std::uint64_t>& chunks = tables->chunks;
    const std::uint64_t wanted = tables->samples;
    // Checked before reserve, so the reservation is bounded by max_entries.
    if (wanted > limits.max_entries) return std::nullopt;
    std::vector<SampleRun> ctts;
    // A missing ctts means offset 0 for all samples. An stss box that is present but empty marks
    // no sample as a key frame, while no stss at all marks every sample.
    if (auto b = find_box(stbl, "ctts")) ctts = decode_ctts_table(*b);
    std::optional<std::vector<std::uint32_t>> stss;
    if (auto b = find_box(stbl, "stss")) stss = decode_stss_table(*b);

    std::vector<IndexEntry> entries;
    entries.reserve(static_cast<std::size_t>(wanted));
    ChunkCursor cursor(tables->stsc);
    for (std::size_t c = 0; c < chunks.size() && entries.size() < wanted; ++c) {
        // The list index entries.size()*4 stays inside the list, because read_tables checked
        // wanted against listed().
        const std::uint64_t n = std::min<std::uint64_t>(cursor.samples_in(c + 1), wanted - entries.size());
        std::uint64_t offset = chunks[c];
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint32_t size = sizes.fixed ? sizes.fixed : be32(sizes.list, entries.size() * 4);
            // Samples of a chunk follow each other: a chunk at 5000 with sizes 100 and 200 gives
            // offsets 5000 and 5100.
            entries.push_back({offset, 0, size, false});
            offset += size;
        }
    }

    RunCursor deltas(tables->stts);
    RunCursor offsets(ctts);
    std::uint64_t decode_time = 0;
    std::size_t key_at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The ctts value is reinterpreted as signed 32-bit, so negative offsets work. Once the
        // ctts runs end, the offset is 0.
        const auto offset = static_cast<std::int32_t>(offsets.next_run_value().value_or(0));
        entries[i].time_us = to_us(decode_time, offset, shift, media_timescale);
        // A sample is timed before its own delta is added, so the first sample sits at decode time
        // 0. Once the stts runs end, later samples share one decode time.
        decode_time += deltas.next_run_value().value_or(0);
        if (!stss) {
            entries[i].keyframe = true;
            continue;
        }
        const std::uint64_t number = i + 1;
        while (key_at < stss->size() && (*stss)[key_at] < number) ++key_at;
        entries[i].keyframe = key_at < stss->size() && (*stss)[key_at] == number;
    }
    return entries;
}

// Returns fewer than `samples` durations when stts runs out. It returns none when stts is missing
// or cannot be decoded, or when the timescale is 0.
std::vector<std::uint64_t> sample_durations_us(Bytes stbl, std::uint32_t media_timescale, std::size_t samples) {
    std::vector<std::uint64_t> out;
    auto stts_box = find_box(stbl, "stts");
    if (!stts_box || media_timescale == 0) return out;
    auto stts = decode_stts_table(*stts_box);
    if (!stts) return out;
    RunCursor deltas(*stts);
    while (out.size() < samples) {
        auto delta = deltas.next_run_value();
        if (!delta) break;
        // The 64-bit product truncates: a delta of 1001 at timescale 30000 gives 33366 us.
        out.push_back(std::uint64_t(*delta) * 1000000 / media_timescale);
    }
    return out;
}

}  // namespace mp4r
