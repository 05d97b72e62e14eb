// The Matroska frame source over hand-built files: blocks and block groups,
// the three lacings, stripped headers put back, unknown sizes, and where the
// stream ends cleanly or with an error.
#include <gtest/gtest.h>

#include "ebml_builder.hpp"
#include "memory_source.hpp"
#include "mkv/mkv.hpp"

using namespace ebml;
using testutil::MemorySource;

namespace {

constexpr std::uint32_t kSegment = 0x18538067, kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kCluster = 0x1F43B675,
                        kTimecode = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlock = 0xA1,
                        kBlockDuration = 0x9B, kReferenceBlock = 0xFB, kVoid = 0xEC;

const Bytes kEbmlHeader = el(0x1A45DFA3, el(0x4282, "matroska"));

Bytes track(int number, const Bytes& strip = "") {
    Bytes body = uint_el(0xD7, number) + uint_el(0x83, 2);
    if (!strip.empty())
        body += el(0x6D80, el(0x6240, el(0x5034, uint_el(0x4254, 3) + el(0x4255, strip))));
    return el(kTrackEntry, body);
}

// A live-style file: Segment of unknown size, tracks 1 and 2 (track 2 with a
// three-byte stripped header), then `clusters`.
Bytes film(const Bytes& clusters) {
    return kEbmlHeader + open_el(kSegment) + el(kTracks, track(1) + track(2, "HDR")) + clusters;
}

struct Opened {
    std::shared_ptr<MemorySource> source;
    std::unique_ptr<mkv::MkvFrames> frames;
};

Opened frames_of(const Bytes& file, std::vector<std::uint64_t> selected = {1, 2}, mkv::ReopenRules rules = {}) {
    Opened o{std::make_shared<MemorySource>(file), nullptr};
    auto h = mkv::open_mkv(o.source);
    EXPECT_TRUE(h.ok()) << h.error().message;
    if (!h.ok()) return o;
    auto f = mkv::mkv_frames_at(std::move(h->reader), h->info, h->info.first_cluster, std::move(selected),
                                std::move(rules));
    EXPECT_TRUE(f.ok()) << f.error().message;
    if (f.ok()) o.frames = std::move(*f);
    return o;
}

struct Got {
    std::uint64_t track;
    std::int64_t timestamp;
    bool keyframe;
    std::optional<std::uint64_t> duration;
    std::string data;
    bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{track " << g.track << ", t " << g.timestamp << (g.keyframe ? ", key" : "") << ", dur "
              << (g.duration ? std::to_string(*g.duration) : "-") << ", \"" << g.data << "\"}";
}

Got got(const media::Frame& f) {
    return {f.track, f.timestamp, f.keyframe, f.duration, std::string(f.data.begin(), f.data.end())};
}

// Every frame up to the end; `error` gets a failure instead of the end.
std::vector<Got> drain(mkv::MkvFrames& frames, std::optional<util::Error>* error = nullptr) {
    std::vector<Got> out;
    for (int guard = 0; guard < 10000; ++guard) {
        auto f = frames.next_frame();
        if (!f.ok()) {
            if (error) *error = f.error();
            else ADD_FAILURE() << f.error().message;
            return out;
        }
        if (!*f) return out;
        out.push_back(got(**f));
    }
    ADD_FAILURE() << "no end";
    return out;
}

std::vector<Got> parse(mkv::MkvFrames& frames, const Bytes& body, std::optional<bool> group_key = std::nullopt,
                       std::optional<std::uint64_t> duration = std::nullopt) {
    frames.parse_block({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, group_key, duration);
    return drain(frames);
}

TEST(MkvBlock, LacingAndMalformedBlocks) {
    auto o = frames_of(film(el(kCluster, "")));
    ASSERT_TRUE(o.frames);
    auto& f = *o.frames;
    auto sizes = [&](const Bytes& body) {
        std::vector<std::size_t> out;
        for (const auto& g : parse(f, body)) out.push_back(g.data.size());
        return out;
    };
    using Sizes = std::vector<std::size_t>;
    struct Case {
        const char* name;
        Bytes body;
        Sizes sizes;
    };
    const Case cases[] = {
        {"no lacing", block_body(1, 0, 0x80, "abcdef"), {6}},
        {"no lacing, empty", block_body(1, 0, 0x80, ""), {0}},
        {"Xiph 255+0, 10, rest", block_body(1, 0, 0x82, Bytes("\x02\xFF\x00\x0A", 4) + Bytes(300, 'x')), {255, 10, 35}},
        {"Xiph running out of sizes", block_body(1, 0, 0x82, "\x02\xFF"), {}},
        {"Xiph count 0", block_body(1, 0, 0x82, Bytes("\x00", 1) + "abc"), {3}},
        {"fixed, 3 over 11 bytes", block_body(1, 0, 0x84, "\x03" "abcdefghijk"), {2, 2, 2, 5}},
        {"EBML 5, +2 (0xBF - 0x3F = 2)", block_body(1, 0, 0x86, "\x02\x85\xC1" + Bytes(20, 'e')), {5, 7, 8}},
        {"EBML two-byte difference -1", block_body(1, 0, 0x86, "\x02\x85\x5F\xFE" + Bytes(12, 'e')), {5, 4, 3}},
        {"EBML negative size", block_body(1, 0, 0x86, "\x02\x82\x80" + Bytes(20, 'e')), {}},
        {"EBML count byte alone", block_body(1, 0, 0x86, "\x00"), {}},
        {"EBML count 0", block_body(1, 0, 0x86, Bytes("\x00", 1) + "abcd"), {4}},
        {"EBML size VINT of 0", block_body(1, 0, 0x86, Bytes("\x01\x00", 2) + "abcd"), {}},
        {"sizes beyond the data", block_body(1, 0, 0x82, "\x01\x20" "abc"), {}},
        {"laced, no data", block_body(1, 0, 0x82, ""), {}},
        {"empty body", "", {}},
        {"track VINT of 0", Bytes("\x00\x00\x00\x80", 4), {}},
        {"track VINT longer than the body", "\x40", {}},
        {"two bytes after the track", "\x81\x00\x00", {}},
        {"track 3 is not selected", block_body(3, 0, 0x80, "abc"), {}},
        {"a two-byte track number", Bytes("\x40\x01\x00\x00\x80", 5) + "ab", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sizes(c.body), c.sizes);
    }

    // The frames of one block share its time, flag and duration; their bytes
    // are cut in order.
    EXPECT_EQ(parse(f, block_body(1, -5, 0x04, "\x01" "abcde"), true, 40),
              (std::vector<Got>{{1, -5, true, 40, "ab"}, {1, -5, true, 40, "cde"}}));
    // A group's rule wins over the flags; a SimpleBlock's flags decide.
    EXPECT_EQ(parse(f, block_body(1, 7, 0x80, "z"), false), (std::vector<Got>{{1, 7, false, {}, "z"}}));
    EXPECT_EQ(parse(f, block_body(1, 7, 0x00, "z")), (std::vector<Got>{{1, 7, false, {}, "z"}}));
    // The stripped header is put back in front of every frame.
    EXPECT_EQ(parse(f, block_body(2, 0, 0x84, "\x01" "abcd")),
              (std::vector<Got>{{2, 0, true, {}, "HDRab"}, {2, 0, true, {}, "HDRcd"}}));
}

TEST(MkvFrames, ClustersBlocksAndGroupsInFileOrder) {
    Bytes clusters = cat({
        el(kCluster, cat({uint_el(kTimecode, 1000),
                          el(kSimpleBlock, block_body(1, -2, 0x80, "key")),       // 0xFFFE
                          el(kSimpleBlock, block_body(3, 0, 0x80, "other")),      // not selected
                          el(kVoid, Bytes(700000, '\0')),                          // read on
                          el(kVoid, Bytes(2200000, '\0')),                         // skipped by a new request
                          el(kBlockGroup, el(kBlock, block_body(2, 40, 0x00, "a")) + uint_el(kBlockDuration, 40)),
                          el(kBlockGroup, el(kBlock, block_body(1, 80, 0x80, "p")) + el(kReferenceBlock, "\xD8")),
                          el(kBlockGroup, uint_el(kBlockDuration, 9)),             // no Block: nothing
                          el(kBlockGroup, el(kBlock, block_body(2, 90, 0, "b")) + el(kBlockDuration, ""))})),
        // Unknown sizes: the Cluster's children come as they are, the next
        // Cluster is read as a sibling, and an unknown-size Tags is read into.
        open_el(kCluster), uint_el(kTimecode, 5000), el(kSimpleBlock, block_body(1, 0, 0x80, "k2")),
        open_el(0x1254C367), el(kSimpleBlock, block_body(2, 1, 0x00, "c")),
        open_el(kCluster), el(kTimecode, ""), el(kSimpleBlock, block_body(1, 3, 0x00, "z")),
    });
    auto o = frames_of(film(clusters));
    ASSERT_TRUE(o.frames);
    EXPECT_EQ(drain(*o.frames), (std::vector<Got>{{1, 998, true, {}, "key"},
                                                  {2, 1040, true, 40, "HDRa"},
                                                  {1, 1080, false, {}, "p"},
                                                  {2, 1090, true, 0, "HDRb"},
                                                  {1, 5000, true, {}, "k2"},
                                                  {2, 5001, false, {}, "HDRc"},
                                                  {1, 3, false, {}, "z"}}));
    // The 700 kB Void was read on; the 2.2 MB one was passed by a new request.
    EXPECT_EQ(o.source->opens.size(), 2u);
    // The end is found again.
    auto again = o.frames->next_frame();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

TEST(MkvFrames, OnlyTheSelectedTracksFromACuesCluster) {
    Bytes first = el(kCluster, uint_el(kTimecode, 0) + el(kSimpleBlock, block_body(1, 0, 0x80, "one")));
    Bytes second = el(kCluster, uint_el(kTimecode, 2000) + el(kSimpleBlock, block_body(1, 0, 0x80, "two")) +
                                    el(kSimpleBlock, block_body(2, 5, 0x80, "x")));
    Bytes file = film(first + second);
    auto source = std::make_shared<MemorySource>(file);
    auto h = mkv::open_mkv(source);
    ASSERT_TRUE(h.ok());
    std::uint64_t second_at = h->info.first_cluster + first.size();
    auto f = mkv::mkv_frames_at(std::move(h->reader), h->info, second_at, {1});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(drain(**f), (std::vector<Got>{{1, 2000, true, {}, "two"}}));
}

TEST(MkvFrames, WhereTheStreamEnds) {
    Bytes block = el(kSimpleBlock, block_body(1, 0, 0x80, "0123456789"));
    Bytes complete = film(open_el(kCluster) + block);
    struct Case {
        const char* name;
        Bytes file;
        std::size_t frames;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"exactly after a block", complete, 1, std::nullopt},
        {"inside a header", complete + "\xA3", 1, std::nullopt},
        {"inside a block's body", complete.substr(0, complete.size() - 3), 0, "failed to fill whole buffer"},
        {"a block of unknown size", complete + open_el(kSimpleBlock) + "abc", 1, "unknown block size"},
        {"a block over 64 MiB", complete + id_bytes(kSimpleBlock) + size_bytes((64 << 20) + 1), 1, "element too big"},
        {"a bad ID", complete + "\x01\x81", 1, "bad element id"},
        {"a bad size", complete + Bytes("\xEC\x00", 2), 1, "bad element size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = frames_of(c.file);
        ASSERT_TRUE(o.frames);
        std::optional<util::Error> error;
        auto frames = drain(*o.frames, &error);
        EXPECT_EQ(frames.size(), c.frames);
        EXPECT_EQ(error.has_value(), c.error.has_value());
        if (error && c.error) {
            EXPECT_EQ(error->message, *c.error);
        }
    }
}

TEST(MkvFrames, AHugeSizeMovesToTheEndInsteadOfWrapping) {
    // A Void whose size is near 2^56 is passed by seeking, which finds the
    // end of the data: the stream ends after the block before it.
    Bytes file = film(open_el(kCluster) + el(kSimpleBlock, block_body(1, 0, 0x80, "a")) +
                      Bytes("\xEC\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 9) + el(kSimpleBlock, block_body(1, 0, 0x80, "b")));
    auto o = frames_of(file);
    ASSERT_TRUE(o.frames);
    EXPECT_EQ(drain(*o.frames).size(), 1u);
}

}  // namespace

TEST(MkvFrames, LargeElementsInEveryClusterAskTheProviderBoundedTimes) {
    // 30 Clusters, each with a Void larger than what is read on: the first
    // few are skipped by new requests, then only as many as the bytes
    // passed pay for; the others are read on. Every frame still comes.
    constexpr int kClusters = 30;
    mkv::ReopenRules rules;
    rules.read_on_bytes = 16 * 1024;
    rules.free = 4;
    rules.read_per_reopen = 64 * 1024;
    const Bytes gap(rules.read_on_bytes + 4000, '\0');
    Bytes clusters;
    for (int i = 0; i < kClusters; ++i)
        clusters += el(kCluster, uint_el(kTimecode, i * 1000) + el(kSimpleBlock, block_body(1, 0, 0x80, "f")) +
                                     el(kVoid, gap));
    const Bytes file = film(clusters);
    auto o = frames_of(file, {1, 2}, rules);
    ASSERT_TRUE(o.frames);
    EXPECT_EQ(drain(*o.frames).size(), static_cast<std::size_t>(kClusters));
    const std::uint64_t reopens = o.source->opens.size() - 1;
    EXPECT_EQ(reopens, o.frames->reopens());
    EXPECT_GE(reopens, rules.free);
    EXPECT_LE(reopens, rules.free + file.size() / rules.read_per_reopen);
    EXPECT_LT(reopens, static_cast<std::uint64_t>(kClusters) * 3 / 4) << "not one request per Cluster";
    // Bounded by more bytes than the file has (a start): no request at all.
    auto read_on = frames_of(file, {1, 2}, rules);
    ASSERT_TRUE(read_on.frames);
    read_on.frames->set_bound(mkv::ReadBound{file.size(), {}, "over"});
    EXPECT_EQ(drain(*read_on.frames).size(), static_cast<std::size_t>(kClusters));
    EXPECT_EQ(read_on.source->opens.size(), 1u);
    EXPECT_GE(read_on.frames->passed(), kClusters * gap.size());
    EXPECT_EQ(read_on.frames->reopens(), 0u);
}

TEST(MkvFrames, NewRequestsToPassElementsKeepToABudgetPerMinute) {
    // A film played for 150 s (a Cluster every 5 s) with a large Void after
    // each Cluster, and bytes enough to pay for a request per Cluster: no
    // more requests in any minute than the rules allow, which come back as
    // the minute passes; the other Voids are read on.
    constexpr int kClusters = 30;
    auto now = std::chrono::steady_clock::time_point{};
    mkv::ReopenRules rules;
    rules.read_on_bytes = 16 * 1024;
    rules.read_per_reopen = 1;
    rules.per_window = 3;
    rules.now = [&] { return now; };
    Bytes clusters;
    for (int i = 0; i < kClusters; ++i)
        clusters += el(kCluster, uint_el(kTimecode, i * 5000) + el(kSimpleBlock, block_body(1, 0, 0x80, "f")) +
                                     el(kVoid, Bytes(rules.read_on_bytes + 1000, '\0')));
    auto o = frames_of(film(clusters), {1, 2}, rules);
    ASSERT_TRUE(o.frames);
    std::vector<std::chrono::steady_clock::time_point> asked;  // when each new request was made
    o.source->plan = [&](std::size_t) {
        asked.push_back(now);
        return MemorySource::Plan{};
    };
    std::size_t frames = 0;
    for (;; now += std::chrono::seconds(5)) {
        auto f = o.frames->next_frame();
        ASSERT_TRUE(f.ok()) << f.error().message;
        if (!*f) break;
        ++frames;
    }
    EXPECT_EQ(frames, static_cast<std::size_t>(kClusters));
    for (std::size_t i = rules.per_window; i < asked.size(); ++i)
        EXPECT_GE(asked[i] - asked[i - rules.per_window], rules.window) << "request " << i;
    EXPECT_GT(asked.size(), rules.per_window) << "the budget comes back";
    EXPECT_LE(asked.size(), 3 * rules.per_window);
}

TEST(MkvFrames, ABoundedReadingNeverReadsAnElementThrough) {
    // A Void of 600 kB between two Clusters, read in pieces of 16 kB.
    const Bytes gap(600 * 1024, '\0');
    const Bytes clusters = el(kCluster, uint_el(kTimecode, 0) + el(kSimpleBlock, block_body(1, 0, 0x80, "a"))) +
                           el(kVoid, gap) +
                           el(kCluster, uint_el(kTimecode, 6000) + el(kSimpleBlock, block_body(1, 0, 0x80, "b")) +
                                            el(kSimpleBlock, block_body(1, 10, 0x80, Bytes(100 * 1024, 'x'))));
    const Bytes file = film(clusters);
    constexpr std::size_t kPiece = 16 * 1024;
    struct Case {
        const char* name;
        std::uint64_t bytes;   // the bound
        int over_after = -1;   // `over` says yes from this call on
        std::size_t frames;
        bool ends_at_bound;
        std::size_t opens;
        bool reads_the_void;
    };
    const Case cases[] = {
        // Larger than what is left: passed by a new request.
        {"a Void larger than the bytes left", 64 * 1024, -1, 2, true, 2, false},
        {"a Void within the bytes left", 800 * 1024, -1, 3, false, 1, true},
        // The time is up while it is read on: the reading stops there.
        {"the time up inside a Void", 800 * 1024, 4, 1, true, 1, false},
        // The 100 kB block would pass the bound: it is not read.
        {"a block larger than the bytes left", 700 * 1024, -1, 2, true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<MemorySource>(file);
        source->piece = kPiece;
        auto h = mkv::open_mkv(source);
        ASSERT_TRUE(h.ok()) << h.error().message;
        auto frames = mkv::mkv_frames_at(std::move(h->reader), h->info, h->info.first_cluster, {1});
        ASSERT_TRUE(frames.ok()) << frames.error().message;
        Opened o{source, std::move(*frames)};
        int calls = 0;
        o.frames->set_bound(
            mkv::ReadBound{c.bytes, [&] { return c.over_after >= 0 && ++calls > c.over_after; }, "at the bound"});
        std::optional<util::Error> error;
        EXPECT_EQ(drain(*o.frames, &error).size(), c.frames);
        EXPECT_EQ(error.has_value(), c.ends_at_bound);
        if (error) {
            EXPECT_EQ(error->message, "at the bound");
        }
        EXPECT_EQ(o.source->opens.size(), c.opens);
        if (c.reads_the_void) {
            EXPECT_GE(o.source->bytes_read, gap.size());
        } else {
            EXPECT_LE(o.source->bytes_read, file.size() - gap.size() + 8 * kPiece);
        }
        EXPECT_LE(o.frames->passed(), c.bytes);
    }
}
