// The MP4 sample index: sample tables in, flat sample lists out. Fixtures are
// sample tables written field by field.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "mp4_build.hpp"
#include "mp4r/edit_list.hpp"
#include "mp4r/sample_index.hpp"
#include "mp4r/sample_tables.hpp"

using namespace mp4build;
using mp4r::IndexEntry;

namespace {

constexpr mp4r::IndexLimits kRoomy{1u << 20, std::nullopt};

struct Run {
    std::uint32_t a, b;
};

Bytes runs_table(std::initializer_list<Run> runs) {
    Bytes b = cat({zeros(4), u32(static_cast<std::uint32_t>(runs.size()))});
    for (auto r : runs) b = cat({b, u32(r.a), u32(r.b)});
    return b;
}
Bytes stsc(std::initializer_list<Run> runs) {
    Bytes b = cat({zeros(4), u32(static_cast<std::uint32_t>(runs.size()))});
    for (auto r : runs) b = cat({b, u32(r.a), u32(r.b), u32(1)});
    return box("stsc", b);
}
Bytes stco(std::initializer_list<std::uint32_t> offsets) {
    return box("stco", table32(static_cast<std::uint32_t>(offsets.size()), offsets));
}
Bytes stsz_fixed(std::uint32_t size, std::uint32_t count) { return box("stsz", cat({zeros(4), u32(size), u32(count)})); }
Bytes stsz_list(std::initializer_list<std::uint32_t> sizes) {
    Bytes b = cat({zeros(4), u32(0), u32(static_cast<std::uint32_t>(sizes.size()))});
    for (auto s : sizes) b = cat({b, u32(s)});
    return box("stsz", b);
}
Bytes stts(std::initializer_list<Run> runs) { return box("stts", runs_table(runs)); }

std::optional<std::vector<IndexEntry>> index_of(const Bytes& stbl, std::uint32_t timescale = 1000,
                                                std::int64_t shift = 0, mp4r::IndexLimits limits = kRoomy) {
    return mp4r::build_sample_index(stbl, timescale, shift, limits);
}

std::vector<std::uint64_t> offsets(const std::vector<IndexEntry>& e) {
    std::vector<std::uint64_t> out;
    for (const auto& x : e) out.push_back(x.offset);
    return out;
}
std::vector<std::int64_t> times(const std::vector<IndexEntry>& e) {
    std::vector<std::int64_t> out;
    for (const auto& x : e) out.push_back(x.time_us);
    return out;
}

}  // namespace

TEST(SampleIndex, ChunksTakeTheirCountsFromStsc) {
    // Four chunks, one-byte samples: (1, 10) and (3, 5) give 10, 10, 5, 5.
    auto idx = index_of(cat({stsz_fixed(1, 1000), stco({1000, 2000, 3000, 4000}), stsc({{1, 10}, {3, 5}}),
                             stts({{1000, 1}})}));
    ASSERT_TRUE(idx);
    ASSERT_EQ(idx->size(), 30u);
    EXPECT_EQ((*idx)[9].offset, 1009u);
    EXPECT_EQ((*idx)[10].offset, 2000u);
    EXPECT_EQ((*idx)[20].offset, 3000u);
    EXPECT_EQ((*idx)[25].offset, 4000u);
    EXPECT_EQ(idx->back().offset, 4004u);

    // A first entry that starts at chunk 2 leaves chunk 1 empty.
    idx = index_of(cat({stsz_fixed(1, 1000), stco({1000, 2000}), stsc({{2, 3}}), stts({{1000, 1}})}));
    ASSERT_TRUE(idx);
    EXPECT_EQ(offsets(*idx), (std::vector<std::uint64_t>{2000, 2001, 2002}));
}

TEST(SampleIndex, SizesFixedOrListed) {
    // Fixed 1024 bytes, 100 samples over chunks that could hold 120.
    auto idx = index_of(cat({stsz_fixed(1024, 100), stco({0, 500000, 900000}), stsc({{1, 40}}), stts({{100, 1}})}));
    ASSERT_TRUE(idx);
    ASSERT_EQ(idx->size(), 100u);
    for (const auto& e : *idx) EXPECT_EQ(e.size, 1024u);
    EXPECT_EQ((*idx)[39].offset, 39u * 1024);
    EXPECT_EQ((*idx)[40].offset, 500000u);
    EXPECT_EQ((*idx)[99].offset, 900000u + 19 * 1024);

    // Listed sizes: each sample right after the one before.
    idx = index_of(cat({stsz_list({5, 7, 9}), stco({100}), stsc({{1, 3}}), stts({{3, 1}})}));
    ASSERT_TRUE(idx);
    EXPECT_EQ(offsets(*idx), (std::vector<std::uint64_t>{100, 105, 112}));

    // The sample count ends the list before the chunks do.
    idx = index_of(cat({stsz_list({5, 7}), stco({100}), stsc({{1, 3}}), stts({{3, 1}})}));
    ASSERT_TRUE(idx);
    EXPECT_EQ(offsets(*idx), (std::vector<std::uint64_t>{100, 105}));
    // A list shorter than its count promises and the chunks ask for: no index.
    EXPECT_FALSE(index_of(cat({box("stsz", cat({zeros(4), u32(0), u32(3), u32(5), u32(7)})), stco({100}),
                               stsc({{1, 3}}), stts({{3, 1}})})));
}

TEST(SampleIndex, TimesFromSttsCttsAndShift) {
    // One stts run of 3 over 5 samples: the last two share the last time.
    auto idx = index_of(cat({stsz_fixed(1, 5), stco({0}), stsc({{1, 5}}), stts({{3, 1000}})}));
    ASSERT_TRUE(idx);
    EXPECT_EQ(times(*idx), (std::vector<std::int64_t>{0, 1000000, 2000000, 3000000, 3000000}));

    // A ctts offset of 0xFFFFFC00 (-1024) shows the second sample 1024 units earlier.
    idx = index_of(cat({stsz_fixed(1, 3), stco({0}), stsc({{1, 3}}), stts({{3, 2048}}),
                        box("ctts", full(1, cat({u32(3), u32(1), u32(1024), u32(1), u32(0xFFFFFC00), u32(1), u32(0)})))}),
                   1024);
    ASSERT_TRUE(idx);
    EXPECT_EQ(times(*idx), (std::vector<std::int64_t>{1000000, 1000000, 4000000}));

    // Timescale 3: decoding time 1 is 333,333 us; with a shift of 2 it is -1 unit, -333,333 us.
    const Bytes two = cat({stsz_fixed(1, 2), stco({0}), stsc({{1, 2}}), stts({{2, 1}})});
    EXPECT_EQ(times(*index_of(two, 3)), (std::vector<std::int64_t>{0, 333333}));
    EXPECT_EQ(times(*index_of(two, 3, 2)), (std::vector<std::int64_t>{-666666, -333333}));
}

TEST(SampleIndex, ExtremeTimesWrapWithoutOverflow) {
    // Deltas of 2^32-1 and a shift at the signed limit: the sum wraps and the
    // scaling is done in 128 bits (the sanitizer build checks for overflow).
    const Bytes stbl = cat({stsz_fixed(1, 3), stco({0}), stsc({{1, 3}}), stts({{3, 0xFFFFFFFF}}),
                            box("ctts", full(0, cat({u32(1), u32(3), u32(0x7FFFFFFF)})))});
    const std::int64_t shift = std::numeric_limits<std::int64_t>::min();
    auto idx = index_of(stbl, 1, shift);
    ASSERT_TRUE(idx);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint64_t units = i * 0xFFFFFFFFull + 0x7FFFFFFFull - static_cast<std::uint64_t>(shift);
        const auto scaled = static_cast<__int128>(static_cast<std::int64_t>(units)) * 1000000;
        EXPECT_EQ((*idx)[i].time_us, static_cast<std::int64_t>(scaled)) << i;
    }
    // Timescale 0 describes no time at all.
    EXPECT_FALSE(index_of(stbl, 0));
}

TEST(SampleIndex, KeyFramesFromStss) {
    const Bytes base = cat({stsz_fixed(1, 40), stco({0}), stsc({{1, 40}}), stts({{40, 1}})});
    auto keys = [](const std::vector<IndexEntry>& e) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < e.size(); ++i)
            if (e[i].keyframe) out.push_back(i + 1);
        return out;
    };
    EXPECT_EQ(keys(*index_of(cat({base, box("stss", table32(2, {1, 31}))}))), (std::vector<std::size_t>{1, 31}));
    // Without stss every sample is a key frame; an empty stss makes none.
    EXPECT_EQ(keys(*index_of(base)).size(), 40u);
    EXPECT_TRUE(keys(*index_of(cat({base, box("stss", table32(0, {}))}))).empty());
    // An stss entry cut off by the end of its payload is dropped.
    EXPECT_EQ(keys(*index_of(cat({base, box("stss", cat({table32(3, {1, 31}), u16(0)}))}))),
              (std::vector<std::size_t>{1, 31}));
}

TEST(SampleIndex, CutOffTables) {
    const Bytes sizes = stsz_fixed(1, 4);
    const Bytes chunks = stsc({{1, 4}});
    const Bytes deltas = stts({{4, 1}});
    // A ctts entry cut off is dropped (its sample gets offset 0).
    auto idx = index_of(cat({sizes, stco({0}), chunks, deltas,
                             box("ctts", cat({zeros(4), u32(2), u32(1), u32(5), u32(1)}))}));
    ASSERT_TRUE(idx);
    EXPECT_EQ(times(*idx), (std::vector<std::int64_t>{5000, 1000, 2000, 3000}));
    // An stco entry cut off, a missing stts, a missing stsc, a missing stsz, no chunk table: no index.
    EXPECT_FALSE(index_of(cat({sizes, box("stco", cat({table32(2, {0}), u16(0)})), chunks, deltas})));
    EXPECT_FALSE(index_of(cat({sizes, stco({0}), chunks})));
    EXPECT_FALSE(index_of(cat({sizes, stco({0}), deltas})));
    EXPECT_FALSE(index_of(cat({stco({0}), chunks, deltas})));
    EXPECT_FALSE(index_of(cat({sizes, chunks, deltas})));
    // co64 serves when there is no stco.
    idx = index_of(cat({sizes, box("co64", cat({zeros(4), u32(1), u64(0x100000000ull)})), chunks, deltas}));
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->front().offset, 0x100000000ull);
    // An stsc whose last entry lacks the unused third field still decodes.
    EXPECT_TRUE(index_of(cat({sizes, stco({0}), box("stsc", table32(1, {1, 4})), deltas})));
}

TEST(SampleIndex, CountsInTheFileDoNotSizeMemory) {
    // A 100-byte table set that claims 2^32-1 samples of one byte in chunks of
    // 2^32-1 samples: in a 5000-byte file no more than 5000 can be there.
    const Bytes huge = cat({stsz_fixed(1, 0xFFFFFFFF), stco({0, 0, 0}), stsc({{1, 0xFFFFFFFF}}),
                            stts({{0xFFFFFFFF, 1}})});
    const auto start = std::chrono::steady_clock::now();
    auto idx = index_of(huge, 1000, 0, {1u << 22, 5000});
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->size(), 5000u);
    EXPECT_LE(idx->capacity(), 5000u);
    // The length unknown, the cap refuses the track instead.
    EXPECT_FALSE(index_of(huge, 1000, 0, {1u << 22, std::nullopt}));
    // A file large enough for all of them is refused by the cap too.
    EXPECT_FALSE(index_of(huge, 1000, 0, {1u << 22, 1ull << 40}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // Exactly at the cap is fine.
    auto at_cap = index_of(cat({stsz_fixed(1, 64), stco({0}), stsc({{1, 64}}), stts({{64, 1}})}), 1000, 0, {64, 1000});
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->size(), 64u);
    EXPECT_FALSE(index_of(cat({stsz_fixed(1, 65), stco({0}), stsc({{1, 65}}), stts({{65, 1}})}), 1000, 0, {64, 1000}));
}

TEST(SampleIndex, TableDecodersTakeNoCountOnTrust) {
    // Counts of 2^32-1 over a few bytes: the strict tables fail, the lenient keep what is there.
    const Bytes claim = cat({zeros(4), u32(0xFFFFFFFF), u32(7), u32(9)});
    EXPECT_FALSE(mp4r::decode_stco_table(claim));
    EXPECT_FALSE(mp4r::decode_co64_table(claim));
    EXPECT_FALSE(mp4r::decode_stsc_table(claim));
    EXPECT_FALSE(mp4r::decode_stts_table(claim));
    EXPECT_EQ(mp4r::decode_ctts_table(claim).size(), 1u);
    EXPECT_EQ(mp4r::decode_stss_table(claim), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_FALSE(mp4r::decode_stco_table(zeros(7)));
    EXPECT_TRUE(mp4r::decode_ctts_table(zeros(3)).empty());
}

TEST(SampleIndex, RunValues) {
    const std::vector<mp4r::SampleRun> runs = {{2, 7}, {0, 99}, {1, 5}};
    mp4r::RunCursor cursor(runs);
    std::vector<std::uint32_t> got;
    while (auto v = cursor.next_run_value()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{7, 7, 5}));
    EXPECT_FALSE(cursor.next_run_value());
}

TEST(SampleIndex, TextDurations) {
    const Bytes stbl = cat({stts({{2, 1500}, {1, 3}})});
    EXPECT_EQ(mp4r::sample_durations_us(stbl, 1000, 5), (std::vector<std::uint64_t>{1500000, 1500000, 3000}));
    EXPECT_EQ(mp4r::sample_durations_us(stbl, 1000, 1), (std::vector<std::uint64_t>{1500000}));
}

namespace {

Bytes trak_with_elst(std::uint8_t version, const Bytes& entries, std::uint32_t count) {
    return box("edts", box("elst", cat({u8(version), zeros(3), u32(count), entries})));
}
Bytes edit(std::uint32_t segment, std::int32_t media_time) {
    return cat({u32(segment), u32(static_cast<std::uint32_t>(media_time)), u32(0x10000)});
}

}  // namespace

TEST(EditShift, EmptyEditsDelayAndMediaTimesAdvance) {
    struct Case {
        const char* what;
        Bytes trak;
        std::uint32_t media_ts;
        double movie_ts;
        std::int64_t want;
    } cases[] = {
        {"no edit list", box("tkhd", zeros(84)), 90000, 1000, 0},
        {"1 s empty edit, then media time 0", trak_with_elst(0, cat({edit(1000, -1), edit(5000, 0)}), 2), 90000, 1000,
         -90000},
        {"a single edit at 1024", trak_with_elst(0, edit(5000, 1024), 1), 48000, 1000, 1024},
        {"a negative media time other than -1", trak_with_elst(0, edit(5000, -5), 1), 48000, 1000, -5},
        {"five empty edits: only four count", trak_with_elst(0, cat({edit(1000, -1), edit(1000, -1), edit(1000, -1),
                                                                     edit(1000, -1), edit(1000, -1), edit(1, 0)}), 6),
         1000, 1000, -4000},
        {"only empty edits", trak_with_elst(0, cat({edit(500, -1)}), 1), 1000, 1000, -500},
        {"count 0", trak_with_elst(0, edit(5000, 1024), 0), 1000, 1000, 0},
        {"count beyond the entries: stops at the first missing", trak_with_elst(0, edit(1000, -1), 3), 1000, 1000,
         -1000},
        {"the rate may be cut off", trak_with_elst(0, cat({u32(5000), u32(77)}), 1), 1000, 1000, 77},
        {"version 1", trak_with_elst(1, cat({u64(2000), u64(static_cast<std::uint64_t>(-1)), u32(0x10000), u64(1),
                                             u64(3000), u32(0x10000)}), 2), 1000, 1000, 1000},
        {"a huge empty edit saturates", trak_with_elst(1, cat({u64(~0ull), u64(static_cast<std::uint64_t>(-1)),
                                                               u32(0x10000), u64(1), u64(0), u32(0x10000)}), 2),
         1000000, 0.001, std::numeric_limits<std::int64_t>::min() + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(mp4r::edit_shift(c.trak, c.media_ts, c.movie_ts), c.want) << c.what;
}

TEST(EditShift, SaturatingConversion) {
    EXPECT_EQ(mp4r::saturating_i64(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(mp4r::saturating_i64(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(mp4r::saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(mp4r::saturating_i64(-2.9), -2);
}
