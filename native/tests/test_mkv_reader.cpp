// The Matroska reader over hand-built files: what open_mkv reports and
// refuses, track entries with their defaults and compression, and cues.
#include <gtest/gtest.h>

#include "convert/track_list.hpp"
#include "ebml_builder.hpp"
#include "memory_source.hpp"
#include "mkv/mkv.hpp"
#include "mkv/values.hpp"

using namespace ebml;
using testutil::MemorySource;

namespace {

// Element IDs of the Matroska elements these hand-built files use, written as they appear in the
// file, marker bits included, since el, id_bytes and open_el take them in that form.
constexpr std::uint32_t kSegment = 0x18538067, kSeekHead = 0x114D9B74, kSeek = 0x4DBB, kSeekId = 0x53AB,
                        kSeekPosition = 0x53AC, kInfo = 0x1549A966, kTimecodeScale = 0x2AD7B1, kDuration = 0x4489,
                        kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kCues = 0x1C53BB6B, kCuePoint = 0xBB,
                        kCueTime = 0xB3, kCueTrackPositions = 0xB7, kCueTrack = 0xF7, kCueClusterPosition = 0xF1,
                        kCluster = 0x1F43B675, kVoid = 0xEC, kTimecode = 0xE7;

// An EBML header holding only the string matroska under child 0x4282. Each file that is meant to
// open starts with it, and the refusal cases change it to check each check that open_mkv makes.
const Bytes kEbmlHeader = el(0x1A45DFA3, el(0x4282, "matroska"));
// The smallest Cluster, holding only Timecode 0. Files append it so that open_mkv reaches a first
// Cluster and stops there. Without it the reader runs off the end, as the no Cluster case shows.
const Bytes kCluster0 = el(kCluster, uint_el(kTimecode, 0));

// Each call wraps the bytes in its own MemorySource, so no read position is shared between cases.
media::Result<mkv::MkvHeader> open(const Bytes& file) { return mkv::open_mkv(std::make_shared<MemorySource>(file)); }

// The span borrows the storage of b without copying it, so b must outlive every use of the span.
mkv::ByteSpan span(const Bytes& b) { return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}; }

TEST(MkvOpen, RefusesWhatIsNoMatroskaFileWithItsMessage) {
    // The kind and the message are both compared exactly, so rewording an error in the reader
    // fails these cases.
    struct Case {
        const char* name;
        Bytes file;
        util::ErrorKind kind;
        const char* message;
    };
    // The over-64-MiB case writes only the ID and the size, with no body, so the refusal must come
    // from the declared size before any read. The cut and empty cases end in UnexpectedEof rather
    // than InvalidData.
    const Case cases[] = {
        {"an AVI file", "RIFF" + be(1000, 4) + "AVI LIST", util::ErrorKind::InvalidData, "not an MKV file"},
        {"an MP4 file (a first byte below 0x10)", be(24, 4) + "ftypisom", util::ErrorKind::InvalidData,
         "bad element id"},
        {"an EBML header of unknown size", open_el(0x1A45DFA3) + el(0x4282, "matroska"),
         util::ErrorKind::InvalidData, "bad header"},
        {"a Void before the Segment", kEbmlHeader + el(kVoid, "xx") + el(kSegment, kCluster0),
         util::ErrorKind::InvalidData, "no segment"},
        {"an Info of unknown size", kEbmlHeader + open_el(kSegment) + open_el(kInfo) + kCluster0,
         util::ErrorKind::InvalidData, "unknown size"},
        {"Tags of unknown size", kEbmlHeader + open_el(kSegment) + open_el(0x1254C367) + kCluster0,
         util::ErrorKind::InvalidData, "unknown size"},
        {"Cues of unknown size", kEbmlHeader + open_el(kSegment) + open_el(kCues) + kCluster0,
         util::ErrorKind::InvalidData, "unknown size"},
        {"a Tracks element over 64 MiB", kEbmlHeader + open_el(kSegment) + id_bytes(kTracks) + size_bytes((64 << 20) + 1),
         util::ErrorKind::InvalidData, "element too big"},
        {"an ID byte below 0x10", kEbmlHeader + open_el(kSegment) + Bytes(1, '\x08') + kCluster0,
         util::ErrorKind::InvalidData, "bad element id"},
        {"a size byte of 0", kEbmlHeader + open_el(kSegment) + Bytes("\xEC\x00", 2) + kCluster0,
         util::ErrorKind::InvalidData, "bad element size"},
        {"no Cluster", kEbmlHeader + el(kSegment, el(kInfo, uint_el(kTimecodeScale, 1000))),
         util::ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"cut inside the Tracks", kEbmlHeader + open_el(kSegment) + (el(kTracks, el(kTrackEntry, uint_el(0xD7, 1)))).substr(0, 6),
         util::ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"an empty file", "", util::ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
    };
    // SCOPED_TRACE adds the case name to every failure below it. ASSERT_FALSE ends the whole test
    // at the first file that opens, because error() would then be meaningless.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = open(c.file);
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error().kind, c.kind);
        EXPECT_EQ(h.error().message, c.message);
    }
}

TEST(MkvOpen, ReportsTheSegmentTheFirstClusterAndStandsAfterItsHeader) {
    // The Segment declares 1000 bytes, far more than the file holds, and it still opens.
    // segment_start is the offset just past this size field, where the Segment's data begins.
    Bytes before = kEbmlHeader + id_bytes(kSegment) + size_bytes(1000);
    Bytes void_el = el(kVoid, Bytes(100, '\0'));
    // A size of 3 covers Timecode 7: its one-byte ID, one size byte and one value byte.
    Bytes cluster_header = id_bytes(kCluster) + size_bytes(3);
    Bytes file = before + void_el + cluster_header + uint_el(kTimecode, 7);
    auto h = open(file);
    ASSERT_TRUE(h.ok()) << h.error().message;
    EXPECT_EQ(h->info.segment_start, before.size());
    EXPECT_EQ(h->info.first_cluster, before.size() + void_el.size());
    // After open, the reader stands inside the first Cluster, just past its ID and size, ready to
    // read the Cluster's children.
    EXPECT_EQ(h->reader.position(), h->info.first_cluster + cluster_header.size());
    // With no Info, the tick is the default of 1,000,000 ns, which is one millisecond.
    EXPECT_EQ(h->info.tick_ns, 1'000'000u);
    EXPECT_FALSE(h->info.duration);
    EXPECT_FALSE(h->info.cues_position);
    EXPECT_TRUE(h->info.tracks.empty());
}

// Duration is reported in seconds as ticks times tick_ns. For example, 2500 ticks of the default 1
// ms give 2.5, and 5e9 ticks of 1 ns give 5.0.
TEST(MkvOpen, TimecodeScaleAndDuration) {
    struct Case {
        const char* name;
        Bytes info;
        std::uint64_t tick_ns;
        std::optional<double> duration;
    };
    // A TimecodeScale of 0 and an empty one both give a tick of 1 ns, because an empty unsigned
    // reads as 0. Durations that are zero, negative, infinite or of a width other than 4 or 8
    // bytes are dropped.
    const Case cases[] = {
        {"no TimecodeScale", float_el(kDuration, 2500.0), 1'000'000, 2.5},
        {"TimecodeScale 0", uint_el(kTimecodeScale, 0) + float_el(kDuration, 5e9), 1, 5.0},
        {"an empty TimecodeScale", el(kTimecodeScale, "") , 1, std::nullopt},
        {"a 4-byte Duration and scale 100000", uint_el(kTimecodeScale, 100000) + el(kDuration, be(0x461C4000, 4)),
         100000, 1.0},  // 10000.0f ticks of 0.1 ms
        {"Duration 0", float_el(kDuration, 0.0), 1'000'000, std::nullopt},
        {"a negative Duration", float_el(kDuration, -40.0), 1'000'000, std::nullopt},
        {"a 2-byte Duration", el(kDuration, "\x40\x00"), 1'000'000, std::nullopt},
        {"an infinite Duration", float_el(kDuration, std::numeric_limits<double>::infinity()), 1'000'000,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each Info sits in a Segment of unknown size and is followed by a Cluster, so only Info's
        // children differ between cases.
        auto h = open(kEbmlHeader + open_el(kSegment) + el(kInfo, c.info) + kCluster0);
        ASSERT_TRUE(h.ok()) << h.error().message;
        EXPECT_EQ(h->info.tick_ns, c.tick_ns);
        EXPECT_EQ(h->info.duration, c.duration);
    }
}

TEST(MkvOpen, CuesPositionFromTheSeekHeadElseTheFirstCuesMet) {
    // The lambda builds a SeekHead whose single Seek names Cues at a Segment-relative position. It
    // is called at once with 5000.
    Bytes seek_to = [](std::uint64_t pos) {
        return el(kSeekHead, el(kSeek, el(kSeekId, be(kCues, 4)) + uint_el(kSeekPosition, pos)));
    }(5000);
    Bytes segment_head = kEbmlHeader + id_bytes(kSegment) + size_bytes(100000);
    Bytes cues = el(kCues, el(kCuePoint, uint_el(kCueTime, 0)));
    Bytes void_el = el(kVoid, "....");

    // The SeekHead wins even after a Cues element was met before it.
    auto a = open(segment_head + cues + seek_to + kCluster0);
    ASSERT_TRUE(a.ok()) << a.error().message;
    // Nothing exists at that position, so open only records the SeekHead offset. It turns the
    // offset into an absolute one by adding the segment start.
    EXPECT_EQ(a->info.cues_position, segment_head.size() + 5000);

    // Without a SeekHead entry the first Cues element counts; a later one does not.
    auto b = open(segment_head + void_el + cues + cues + kCluster0);
    ASSERT_TRUE(b.ok()) << b.error().message;
    // The Void shifts the first Cues, so the expected offset proves that the reader measured the
    // position and did not assume one.
    EXPECT_EQ(b->info.cues_position, segment_head.size() + void_el.size());

    // A Seek for another element changes nothing.
    Bytes other = el(kSeekHead, el(kSeek, el(kSeekId, be(kInfo, 4)) + uint_el(kSeekPosition, 77)));
    auto c = open(segment_head + other + kCluster0);
    ASSERT_TRUE(c.ok());
    // Unlike the SeekHead above, this file has no Cues element either, so nothing can give a
    // position.
    EXPECT_FALSE(c->info.cues_position);
}

TEST(MkvOpen, ALiveSegmentOfUnknownSizeOpensAndALaterTracksReplacesTheList) {
    Bytes tracks1 = el(kTracks, el(kTrackEntry, uint_el(0xD7, 1)) + el(kTrackEntry, uint_el(0xD7, 2)));
    Bytes tracks2 = el(kTracks, el(kTrackEntry, uint_el(0xD7, 9)));
    // Both the Segment and the final Cluster have unknown size, which a live stream writes. Open
    // must still stop at that Cluster header.
    auto h = open(kEbmlHeader + open_el(kSegment) + tracks1 + tracks2 + open_el(kCluster));
    ASSERT_TRUE(h.ok()) << h.error().message;
    // The two entries of the first Tracks are discarded, not merged, so only track 9 remains.
    ASSERT_EQ(h->info.tracks.size(), 1u);
    EXPECT_EQ(h->info.tracks[0].number, 9u);
}

TEST(MkvTrackEntry, DefaultsValuesAndCompression) {
    constexpr std::uint32_t kNumber = 0xD7, kType = 0x83, kCodec = 0x86, kLanguage = 0x22B59C, kName = 0x536E,
                            kAudio = 0xE1, kChannels = 0x9F, kRate = 0xB5, kVideo = 0xE0, kEncodings = 0x6D80,
                            kEncoding = 0x6240, kCompression = 0x5034, kAlgo = 0x4254, kSettings = 0x4255;
    // This wraps a body in the three nested levels, ContentEncodings, ContentEncoding and
    // ContentCompression, that each compression case needs.
    auto compression = [&](const Bytes& body) { return el(kEncodings, el(kEncoding, el(kCompression, body))); };

    // Defaults of an empty entry.
    media::Track d = mkv::parse_track_entry({});
    EXPECT_EQ(d.language, "eng");
    EXPECT_TRUE(d.flag_default);
    EXPECT_FALSE(d.flag_forced);
    EXPECT_EQ(d.sampling_frequency, 0.0);
    EXPECT_EQ(d.channels, 0u);
    EXPECT_FALSE(d.compressed);

    // This entry covers each field: trailing NULs in the language, an invalid byte 0xFF in the
    // name, and a width wider than 32 bits.
    Bytes full = cat({uint_el(kNumber, 3), uint_el(kType, 2), el(kCodec, "A_AAC"), el(0x63A2, "\x12\x10"),
                      el(kLanguage, Bytes("ger\0\0", 5)), el(kName, "Caf\xC3\xA9 \xFF!"), uint_el(0x23E383, 21333333),
                      uint_el(0x88, 0), uint_el(0x55AA, 1),
                      el(kVideo, uint_el(0xB0, 0x100000280) + uint_el(0xBA, 360)),
                      el(kAudio, float_el(kRate, 44100.0) + uint_el(kChannels, 6))});
    media::Track t = mkv::parse_track_entry(span(full));
    EXPECT_EQ(t.number, 3u);
    EXPECT_EQ(t.track_type, 2u);
    EXPECT_EQ(t.codec_id, "A_AAC");
    EXPECT_EQ(t.codec_private, (media::Bytes{0x12, 0x10}));
    EXPECT_EQ(t.language, "ger");
    // The valid UTF-8 é is kept, and the lone 0xFF becomes the replacement character U+FFFD,
    // encoded EF BF BD.
    EXPECT_EQ(t.name, "Café \xEF\xBF\xBD!");
    EXPECT_EQ(t.default_duration, 21333333u);
    EXPECT_FALSE(t.flag_default);
    EXPECT_TRUE(t.flag_forced);
    EXPECT_EQ(t.pixel_width, 0x280u);  // the low 32 bits
    EXPECT_EQ(t.pixel_height, 360u);
    EXPECT_EQ(t.sampling_frequency, 44100.0);
    EXPECT_EQ(t.channels, 6u);

    struct Case {
        const char* name;
        Bytes entry;
        media::Bytes strip_prefix;
        bool compressed;
        double rate;
        std::uint32_t channels;
    };
    // Algorithm 3 with settings gives a strip prefix and leaves compressed false. Algorithm 0, a
    // missing algorithm and an empty compression all count as compressed. An encoding with
    // encryption only does not.
    const Case cases[] = {
        {"header stripping", compression(uint_el(kAlgo, 3) + el(kSettings, Bytes("\0\0\1", 3))), {0, 0, 1}, false, 0, 0},
        // A prefix is put back in front of every frame: one past 64 bytes
        // refuses the track instead, whatever came before it.
        {"header stripping of 64 bytes", compression(uint_el(kAlgo, 3) + el(kSettings, Bytes(64, '\x0B'))),
         media::Bytes(64, 0x0B), false, 0, 0},
        {"header stripping of 65 bytes", compression(uint_el(kAlgo, 3) + el(kSettings, Bytes(65, '\x0B'))), {}, true, 0, 0},
        {"a short prefix, then one of 65 bytes",
         el(kEncodings, el(kEncoding, el(kCompression, uint_el(kAlgo, 3) + el(kSettings, "\x0B\x77"))) +
                            el(kEncoding, el(kCompression, uint_el(kAlgo, 3) + el(kSettings, Bytes(65, '\x0B'))))),
         {}, true, 0, 0},
        {"zlib", compression(uint_el(kAlgo, 0)), {}, true, 0, 0},
        {"no algorithm (zlib)", compression(el(kSettings, "x")), {}, true, 0, 0},
        {"an empty compression", compression(""), {}, true, 0, 0},
        {"encryption only", el(kEncodings, el(kEncoding, el(0x5035, uint_el(0x47E1, 5)))), {}, false, 0, 0},
        {"an empty Audio", el(kAudio, ""), {}, false, 8000.0, 1},
        {"an empty Channels", el(kAudio, el(kChannels, "")), {}, false, 8000.0, 0},
        {"a later element wins", uint_el(kNumber, 1) + uint_el(kNumber, 2) + el(kAudio, uint_el(kChannels, 2) + uint_el(kChannels, 8)),
         {}, false, 8000.0, 8},
    };
    // Every case starts from a fresh entry. An empty Audio fills in 8000 Hz and 1 channel, while
    // an empty Channels element reads as 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media::Track x = mkv::parse_track_entry(span(c.entry));
        EXPECT_EQ(x.strip_prefix, c.strip_prefix);
        EXPECT_EQ(x.compressed, c.compressed);
        EXPECT_EQ(x.sampling_frequency, c.rate);
        EXPECT_EQ(x.channels, c.channels);
    }

    // The track list says so: a text subtitle with too long a prefix is
    // listed as not text, so the page does not offer it.
    media::Track sub = mkv::parse_track_entry(span(cat({uint_el(kType, 17), el(kCodec, "S_TEXT/UTF8"),
                                                        compression(uint_el(kAlgo, 3) + el(kSettings, Bytes(4096, '1')))})));
    EXPECT_TRUE(sub.compressed);
    EXPECT_TRUE(sub.strip_prefix.empty());
    // The JSON is searched as a raw substring, so a change in key order or spacing in
    // subtitle_track_json also fails this check.
    EXPECT_NE(convert::subtitle_track_json(sub).find(R"("codec":"subrip","text":false)"), std::string::npos)
        << convert::subtitle_track_json(sub);
}

TEST(MkvTrackEntry, MalformedChildrenEndTheWalkAndKeepWhatWasRead) {
    // TrackNumber, then a child whose size runs past the entry (cut), then
    // a zero byte that ends the walk before TrackType.
    Bytes entry = uint_el(0xD7, 4) + Bytes("\x86\x85" "A_A", 5);
    media::Track t = mkv::parse_track_entry(span(entry));
    EXPECT_EQ(t.number, 4u);
    EXPECT_EQ(t.codec_id, "A_A");
    // A zero byte is no valid element, so the walk ends there. The TrackType after it is never
    // read, and track_type stays 0.
    Bytes stopped = uint_el(0xD7, 5) + Bytes(1, '\0') + uint_el(0x83, 1);
    t = mkv::parse_track_entry(span(stopped));
    EXPECT_EQ(t.number, 5u);
    EXPECT_EQ(t.track_type, 0u);
}

TEST(MkvTrackEntry, ThousandsOfEmptyEntriesAreCapped) {
    Bytes body;
    // The entries are empty, which keeps the body small while exceeding the cap many times over.
    for (int i = 0; i < 5000; ++i) body += el(kTrackEntry, "");
    // collect_track_entries stops at kMaxTracks instead of returning all 5000.
    EXPECT_EQ(mkv::collect_track_entries(span(body)).size(), mkv::kMaxTracks);
}

TEST(MkvValues, StringsFloatsAndUnsigned) {
    // Only trailing NULs are trimmed. An inner NUL stays part of the string, as the next line
    // shows.
    EXPECT_EQ(mkv::ebml_string(span(Bytes("abc\0\0", 5))), "abc");
    EXPECT_EQ(mkv::ebml_string(span(Bytes("a\0b", 3))), Bytes("a\0b", 3));
    EXPECT_EQ(mkv::ebml_unsigned(span("")), 0u);
    // Of the nine bytes, only the first eight are read, so the ninth byte is dropped rather than
    // overflowing.
    EXPECT_EQ(mkv::ebml_unsigned(span("\x01\x02\x03\x04\x05\x06\x07\x08\x09")), 0x0102030405060708u);
    EXPECT_EQ(mkv::ebml_float(span(be(0x3FC00000, 4))), 1.5);
    // A float that is neither 4 nor 8 bytes long reads as 0.0.
    EXPECT_EQ(mkv::ebml_float(span("\x3F\xC0\x00")), 0.0);
}

// A file whose Cues sit after the first Cluster, where a SeekHead points.
struct CueFile {
    Bytes bytes;
    // Used to turn the absolute positions that read_cues returns back into the Segment-relative
    // ones written in the file.
    std::uint64_t segment_start = 0;
};

CueFile cue_file(const Bytes& cue_points) {
    Bytes head = kEbmlHeader + id_bytes(kSegment) + size_bytes(1 << 20);
    Bytes cluster = el(kCluster, uint_el(kTimecode, 0));
    // This SeekHead is built only to learn its length. The real one uses the same fixed 4-byte
    // position, so both have the same size, and cues_rel, the probe's size plus the Cluster's, is
    // where the Cues begin.
    Bytes seek_head_len_probe = el(kSeekHead, el(kSeek, el(kSeekId, be(kCues, 4)) + el(kSeekPosition, be(0, 4))));
    std::uint64_t cues_rel = seek_head_len_probe.size() + cluster.size();
    Bytes seek_head = el(kSeekHead, el(kSeek, el(kSeekId, be(kCues, 4)) + el(kSeekPosition, be(cues_rel, 4))));
    return {head + seek_head + cluster + el(kCues, cue_points), head.size()};
}

// A missing time leaves out CueTime. A pair whose position is nullopt leaves out
// CueClusterPosition, so tests can build incomplete cue points.
Bytes cue_point(std::optional<std::uint64_t> time, std::initializer_list<std::pair<std::uint64_t, std::optional<std::uint64_t>>> positions) {
    Bytes body = time ? uint_el(kCueTime, *time) : Bytes();
    for (const auto& [track, pos] : positions)
        body += el(kCueTrackPositions, uint_el(kCueTrack, track) + (pos ? uint_el(kCueClusterPosition, *pos) : Bytes()));
    return el(kCuePoint, body);
}

// This opens the file afresh and reads its cues with the preferred track. It returns each cue as
// its time and its Segment-relative position.
std::vector<std::pair<std::int64_t, std::uint64_t>> read(const CueFile& f, std::uint64_t preferred) {
    auto source = std::make_shared<MemorySource>(f.bytes);
    auto h = mkv::open_mkv(source);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. The early return below takes their place.
    EXPECT_TRUE(h.ok()) << h.error().message;
    if (!h.ok()) return {};
    auto cues = mkv::read_cues(source, h->info, preferred);
    EXPECT_TRUE(cues.ok()) << cues.error().message;
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    if (cues.ok())
        for (const auto& c : *cues) out.emplace_back(c.time, c.position - f.segment_start);
    return out;
}

using Cues = std::vector<std::pair<std::int64_t, std::uint64_t>>;

TEST(MkvCues, ThePreferredTracksPositionAndSortedTimes) {
    auto two = cue_file(cue_point(1000, {{2, 200}, {1, 100}}));
    // Track 1 is listed second but is preferred, so its position 100 is taken.
    EXPECT_EQ(read(two, 1), (Cues{{1000, 100}}));
    // Track 3 is absent, so the position taken is 200, the first one listed.
    EXPECT_EQ(read(two, 3), (Cues{{1000, 200}}));
    EXPECT_EQ(read(two, 2), (Cues{{1000, 200}}));

    // A later position for the preferred track without CueClusterPosition
    // leaves the cue point without a position.
    auto lacking = cue_file(cue_point(1000, {{2, 200}, {1, std::nullopt}}));
    // The later position for track 1 has no CueClusterPosition, so the cue point is dropped rather
    // than falling back to track 2.
    EXPECT_EQ(read(lacking, 1), Cues{});

    auto many = cue_file(cat({cue_point(3000, {{1, 30}}), cue_point(std::nullopt, {{1, 99}}), cue_point(1000, {{1, 10}}),
                              cue_point(2000, {{1, 25}}), cue_point(2000, {{1, 20}}), el(kCuePoint, ""),
                              cue_point(0xFFFFFFFFFFFFFFF0ull, {{1, 5}}), cue_point(500, {})}));
    // Points with no time, no positions or an empty body are dropped. A time of 0xFFFFFFFFFFFFFFF0
    // reads as the signed value -16. Equal times sort by position, so 20 comes before 25 even
    // though it was written after.
    EXPECT_EQ(read(many, 1), (Cues{{-16, 5}, {1000, 10}, {2000, 20}, {2000, 25}, {3000, 30}}));
}

TEST(MkvCues, NoPositionOrNoCuesThereGiveAnEmptyList) {
    auto source = std::make_shared<MemorySource>(kEbmlHeader + open_el(kSegment) + kCluster0 + kCluster0);
    // A default ContainerInfo has no cues_position, so read_cues returns an empty list without
    // reading.
    media::ContainerInfo info;
    auto none = mkv::read_cues(source, info, 1);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // Another element standing at the given position yields an empty list, not an error.
    info.cues_position = kEbmlHeader.size();  // a Segment header stands there
    auto elsewhere = mkv::read_cues(source, info, 1);
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_TRUE(elsewhere->empty());
    info.cues_position = 1 << 20;  // past the end
    auto past = mkv::read_cues(source, info, 1);
    // A position past the end of the file is the one case here that fails, and it fails as
    // UnexpectedEof.
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().kind, util::ErrorKind::UnexpectedEof);
}

}  // namespace
