// The Matroska reader and frame source on generated films (FFmpeg, mkvmerge,
// GStreamer and the test kit's header-stripping rewriter), read from the test
// provider over loopback, against FFmpeg as the reference: every packet of
// every stream (time, key flag, size and Adler-32 of the bytes, from
// `ffmpeg -copyts -map 0 -c copy -f framecrc` and `ffprobe -show_packets`),
// where a start time begins, and damaged copies of the films.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "ends.hpp"
#include "films.hpp"
#include "memory_source.hpp"
#include "mkv/element_header.hpp"
#include "mkv/mkv.hpp"

namespace {

// Each name is built once per suite by films::ensure in SetUpTestSuite. Every test below reads one
// of these films, either through the provider over loopback or from memory.
const std::vector<std::string> kFilms = {"film.mkv",     "hevc.mkv",     "mkv-codecs.mkv", "mkv-laced.mkv",
                                         "mkv-xiph.mkv", "mkv-ebml.mkv", "mkv-zlib.mkv",   "mkv-live.mkv",
                                         "mkv-stripped.mkv"};

// Spawns the program with piped output and returns its standard output. If the spawn fails it
// returns an empty string. A nonzero exit code is recorded as a test failure showing stderr, but
// the output is still returned.
std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto c = platform::spawn_piped(program, args);
    if (!c) return "";
    std::string out, err;
    int rc = films::finish(*c, &out, &err);
    EXPECT_EQ(rc, 0) << program << ": " << err;
    return out;
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, because
// the stream iterator ends at once.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One packet as FFmpeg sees it.
struct Packet {
    // Left empty when the parsed pts equals INT64_MIN.
    std::optional<std::int64_t> pts;  // in the stream's time base
    std::uint64_t size = 0;
    std::uint32_t adler = 0;
    bool key = false;
};

// The time base stays 1/1000 unless a "#tb" line for this stream index sets it.
struct Stream {
    std::int64_t tb_num = 1, tb_den = 1000;
    std::vector<Packet> packets;
};

// FFmpeg's packets of every stream, in file order per stream.
std::vector<Stream> reference(const std::filesystem::path& file) {
    std::vector<Stream> streams;
    std::istringstream crc(run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-copyts", "-i", file.string(), "-map",
                                                   "0", "-c", "copy", "-f", "framecrc", "-"}));
    for (std::string line; std::getline(crc, line);) {
        int index = 0;
        long long num = 0, den = 0;
        if (std::sscanf(line.c_str(), "#tb %d: %lld/%lld", &index, &num, &den) == 3) {
            // Growing to index + 1 lets stream 2's line arrive before any line for streams 0 or 1.
            if (streams.size() <= static_cast<std::size_t>(index)) streams.resize(index + 1);
            streams[index].tb_num = num;
            streams[index].tb_den = den;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long dts = 0, pts = 0, duration = 0;
        unsigned long long size = 0;
        unsigned adler = 0;
        if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %llu, 0x%x", &index, &dts, &pts, &duration, &size,
                        &adler) != 6)
            continue;
        if (streams.size() <= static_cast<std::size_t>(index)) streams.resize(index + 1);
        Packet p;
        if (pts != INT64_MIN) p.pts = pts;
        p.size = size;
        p.adler = adler;
        streams[index].packets.push_back(p);
    }
    // Key flags from ffprobe, in the same order.
    std::istringstream probe(run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "packet=stream_index,flags",
                                                      "-of", "csv=p=0", file.string()}));
    // Counts ffprobe lines per stream, so the nth line for a stream flags that stream's nth
    // framecrc packet. Lines beyond the framecrc count are ignored by the bounds check below.
    std::map<int, std::size_t> seen;
    for (std::string line; std::getline(probe, line);) {
        auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        int index = std::stoi(line.substr(0, comma));
        std::size_t n = seen[index]++;
        // The search for 'K' starts after the comma, so the digits of the stream index can never
        // match. Any flags field containing K marks the packet as key.
        if (index < static_cast<int>(streams.size()) && n < streams[index].packets.size())
            streams[index].packets[n].key = line.find('K', comma) != std::string::npos;
    }
    return streams;
}

struct ProbedTrack {
    std::string codec;
    std::int64_t width = 0, height = 0, channels = 0, sample_rate = 0;
};

// Reads ffprobe's JSON stream list in stream order. A field missing from a stream stays 0, so
// video gets channels 0 and audio gets width 0. sample_rate is given as a string, hence stoll.
std::vector<ProbedTrack> probe_tracks(const std::filesystem::path& file) {
    auto doc = boost::json::parse(run("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                          "stream=codec_name,width,height,channels,sample_rate",
                                                          "-of", "json", file.string()}));
    std::vector<ProbedTrack> out;
    for (const auto& s : doc.at("streams").as_array()) {
        const auto& o = s.as_object();
        ProbedTrack t;
        t.codec = boost::json::value_to<std::string>(o.at("codec_name"));
        if (o.contains("width")) t.width = o.at("width").as_int64();
        if (o.contains("height")) t.height = o.at("height").as_int64();
        if (o.contains("channels")) t.channels = o.at("channels").as_int64();
        if (o.contains("sample_rate")) t.sample_rate = std::stoll(boost::json::value_to<std::string>(o.at("sample_rate")));
        out.push_back(t);
    }
    return out;
}

// Maps a Matroska CodecID to ffprobe's codec_name. An ID not in the map is compared as it stands.
const std::map<std::string, std::string> kCodecNames = {
    {"V_MPEG4/ISO/AVC", "h264"}, {"V_MPEGH/ISO/HEVC", "hevc"}, {"A_AAC", "aac"},      {"A_AC3", "ac3"},
    {"A_EAC3", "eac3"},          {"A_OPUS", "opus"},           {"A_FLAC", "flac"},    {"A_MPEG/L3", "mp3"},
    {"S_TEXT/UTF8", "subrip"},   {"S_TEXT/ASS", "ass"}};

// Track numbers in TrackEntry order, which selects every track just as ffmpeg's "-map 0" does.
std::vector<std::uint64_t> all_tracks(const media::ContainerInfo& info) {
    std::vector<std::uint64_t> out;
    for (const auto& t : info.tracks) out.push_back(t.number);
    return out;
}

// Every frame from `start` to the end of the stream.
std::vector<media::Frame> frames_from(mkv::MkvHeader header, std::uint64_t start, std::vector<std::uint64_t> selected,
                                      std::optional<util::Error>* error = nullptr) {
    // Opens the frame source at byte offset `start` for the selected tracks and pulls frames until
    // next_frame yields none. An error from opening or from any read goes to *error when given,
    // and the frames read so far are returned. After a million frames the loop gives up and fails
    // the test instead of hanging.
    std::vector<media::Frame> out;
    auto frames = mkv::mkv_frames_at(std::move(header.reader), header.info, start, std::move(selected));
    if (!frames.ok()) {
        if (error) *error = frames.error();
        return out;
    }
    for (std::size_t guard = 0; guard < 1'000'000; ++guard) {
        auto f = (*frames)->next_frame();
        if (!f.ok()) {
            if (error) *error = f.error();
            return out;
        }
        if (!*f) return out;
        out.push_back(std::move(**f));
    }
    ADD_FAILURE() << "the frames did not end";
    return out;
}

// The films are made once for the whole suite. SetUp then fails every test if ensure reported a
// non-empty message.
class MkvFilms : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto names = kFilms;
        made_ = films::ensure(names);
    }
    void SetUp() override { ASSERT_EQ(made_, "") << "the films could not be made"; }
    static std::string made_;
};
std::string MkvFilms::made_;

// Opens each film through the loopback provider, compares its track fields with ffprobe in track
// order, then compares every frame of each track with FFmpeg's packet at the same index.
TEST_F(MkvFilms, FramesAndTracksEqualFfmpegsThroughTheProvider) {
    films::Provider provider;
    ASSERT_NE(provider.port, 0);
    for (const auto& name : kFilms) {
        SCOPED_TRACE(name);
        auto path = films::film(name);
        auto source = std::make_shared<ends::RemoteSource>(provider.movie(name));
        auto header = mkv::open_mkv(source);
        ASSERT_TRUE(header.ok()) << header.error().message;
        // Copied out because the header is moved into frames_from below.
        media::ContainerInfo info = header->info;

        auto probed = probe_tracks(path);
        ASSERT_EQ(info.tracks.size(), probed.size());
        for (std::size_t i = 0; i < probed.size(); ++i) {
            const auto& t = info.tracks[i];
            SCOPED_TRACE(t.codec_id);
            EXPECT_EQ(kCodecNames.count(t.codec_id) ? kCodecNames.at(t.codec_id) : t.codec_id, probed[i].codec);
            EXPECT_EQ(t.pixel_width, probed[i].width);
            EXPECT_EQ(t.pixel_height, probed[i].height);
            if (t.track_type == media::kTrackAudio) {
                EXPECT_EQ(t.channels, probed[i].channels);
                EXPECT_EQ(t.sampling_frequency, static_cast<double>(probed[i].sample_rate));
            }
        }

        // Reads from the first Cluster with every track selected, so the frame counts can match
        // FFmpeg's per-stream packet counts.
        auto frames = frames_from(std::move(*header), info.first_cluster, all_tracks(info));
        auto streams = reference(path);
        ASSERT_EQ(streams.size(), info.tracks.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const auto& t = info.tracks[i];
            SCOPED_TRACE("track " + std::to_string(t.number) + " " + t.codec_id);
            std::vector<const media::Frame*> ours;
            // Keeps file order within the track, matching framecrc's per-stream order.
            for (const auto& f : frames)
                if (f.track == t.number) ours.push_back(&f);
            const auto& theirs = streams[i].packets;
            ASSERT_EQ(ours.size(), theirs.size());
            ASSERT_FALSE(ours.empty());
            // Converts to nanoseconds in 128 bits, so pts × 1e9 cannot overflow. With time base
            // 1/1000, pts 40 gives 40,000,000 ns; ours, at 40 ticks of 1,000,000 ns, gives the
            // same value.
            auto ns = [&](std::int64_t pts) {
                return static_cast<__int128>(pts) * streams[i].tb_num * 1'000'000'000 / streams[i].tb_den;
            };
            // FFmpeg moves Opus times earlier by the track's CodecDelay, which
            // the reader does not apply: one constant shift of under 80 ms.
            __int128 shift = 0;
            if (t.codec_id == "A_OPUS" && theirs[0].pts) {
                // The shift is measured once, on the first frame, and then subtracted from every
                // frame of ours below.
                shift = static_cast<__int128>(ours[0]->timestamp) * info.tick_ns - ns(*theirs[0].pts);
                EXPECT_TRUE(shift >= 0 && shift < 80'000'000);
            }
            std::size_t bad_time = 0, bad_key = 0, bad_bytes = 0;
            std::string first_bad;
            for (std::size_t k = 0; k < ours.size(); ++k) {
                const media::Frame& f = *ours[k];
                const Packet& p = theirs[k];
                // Counts mismatches of one kind and keeps a text description of the first mismatch
                // of any kind.
                auto note = [&](std::size_t& count, const char* what) {
                    if (count++ == 0 && first_bad.empty()) first_bad = std::string(what) + " of frame " + std::to_string(k);
                };
                // FFmpeg marks every packet of an intra-only codec (audio,
                // subtitles) as key, whatever the file says: only a key flag
                // of ours must be one of FFmpeg's there.
                bool video = t.track_type == media::kTrackVideo;
                // For video a difference either way counts. For other tracks only a key flag of
                // ours that FFmpeg lacks counts.
                if (video ? f.keyframe != p.key : f.keyframe && !p.key) note(bad_key, "key flag");
                // Time in one unit: ticks × tick_ns against pts × time base.
                __int128 our_ns = static_cast<__int128>(f.timestamp) * static_cast<__int128>(info.tick_ns) - shift;
                // A frame with the same timestamp as the one before it is a later frame of a laced
                // block. It keeps the block's time, which may be earlier than FFmpeg's spread-out
                // time but must never be later.
                bool later_lace = k > 0 && ours[k - 1]->timestamp == f.timestamp;
                if (!later_lace) {
                    if (!p.pts || our_ns != ns(*p.pts)) note(bad_time, "time");
                } else if (p.pts && our_ns > ns(*p.pts)) {
                    // FFmpeg spreads the frames of a laced block over its duration.
                    note(bad_time, "lace time");
                }
                // Times and key flags are already checked at this point; only the byte comparison
                // is skipped for compressed tracks.
                if (t.compressed) continue;  // FFmpeg hands out the decompressed bytes
                // framecrc starts its Adler-32 at 0, not at the usual 1.
                if (f.data.size() != p.size || adler32(0, f.data.data(), static_cast<uInt>(f.data.size())) != p.adler)
                    note(bad_bytes, "bytes");
            }
            // One expectation per track, reporting the mismatch counts and the first mismatch.
            EXPECT_EQ(bad_time + bad_key + bad_bytes, 0u)
                << bad_time << " times, " << bad_key << " key flags, " << bad_bytes << " byte mismatches; first: "
                << first_bad;
        }
    }
}

// What each film was made to hold, found by walking its bytes.
struct Survey {
    // Holds the value of bits 1–2 of each block's flags byte; 0, meaning no lacing, is never
    // inserted.
    std::set<int> lacings;  // 1 Xiph, 2 fixed, 3 EBML
    // unknown_clusters counts Clusters whose size VINT has every value bit set.
    std::size_t groups = 0, unknown_clusters = 0;
    // Each Cluster's offset, with the number of blocks of track 1 before it.
    std::map<std::uint64_t, std::size_t> clusters;
};

// Walks the bytes as one flat sequence of elements. For a Segment, Cluster or BlockGroup it steps
// into the body; any other element is skipped by its size. Blocks are inspected before their
// bodies are skipped, so children of Segment, Cluster and BlockGroup are all visited in file
// order.
Survey survey(const std::string& bytes) {
    Survey s;
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::size_t pos = 0;
    // The VINT length comes from the first byte. IDs keep their marker bits, so they compare
    // against forms like 0x1F43B675; sizes have the marker masked off. For example, 0x82 is length
    // 1 with value 2. 0x01 followed by seven 0xFF bytes is length 8 with every value bit set,
    // which is the unknown-size marker.
    auto vint = [&](bool keep_marker, bool* unknown) -> std::uint64_t {
        int len = mkv::vint_length(data[pos]);
        std::uint64_t v = keep_marker ? data[pos] : data[pos] & (0xFF >> len);
        bool ones = (data[pos] & (0xFF >> len)) == (0xFF >> len);
        for (int i = 1; i < len; ++i) v = (v << 8) | data[pos + i], ones = ones && data[pos + i] == 0xFF;
        pos += len;
        if (unknown) *unknown = ones;
        return v;
    };
    std::size_t track1_blocks = 0;
    // Stops once fewer than two bytes remain, the least that an ID and a size can take.
    while (pos + 2 <= data.size()) {
        std::size_t start = pos;
        auto id = vint(true, nullptr);
        if (id == 0x1F43B675) s.clusters[start] = track1_blocks;
        bool unknown = false;
        auto size = vint(false, &unknown);
        if (id == 0x1F43B675 && unknown) ++s.unknown_clusters;
        if (id == 0xA0) ++s.groups;
        if (id == 0x18538067 || id == 0x1F43B675 || id == 0xA0) continue;
        if ((id == 0xA3 || id == 0xA1) && pos + 4 <= data.size()) {
            // The flags byte sits after the track VINT and the two-byte relative timecode.
            int lacing = (data[pos + mkv::vint_length(data[pos]) + 2] >> 1) & 3;
            if (lacing) s.lacings.insert(lacing);
            // 0x81 is track 1 written as a one-byte VINT. Blocks for track 1 with a longer VINT
            // are not counted.
            if (data[pos] == 0x81) ++track1_blocks;
        }
        // Moves past the body of the element being skipped.
        pos += static_cast<std::size_t>(size);
    }
    return s;
}

TEST_F(MkvFilms, EachFilmHoldsWhatItWasMadeFor) {
    // Opens from memory. On failure it records the failure and returns an empty ContainerInfo, so
    // the checks below fail instead of crashing.
    auto info_of = [](const std::string& name) {
        auto h = mkv::open_mkv(std::make_shared<testutil::MemorySource>(read_file(films::film(name))));
        EXPECT_TRUE(h.ok());
        return h.ok() ? h->info : media::ContainerInfo{};
    };
    auto laced = survey(read_file(films::film("mkv-laced.mkv")));
    EXPECT_TRUE(laced.lacings.count(2));  // AC-3 frames of one size
    // Besides fixed lacing, the laced film must hold Xiph or EBML lacing.
    EXPECT_TRUE(laced.lacings.count(1) || laced.lacings.count(3));
    auto xiph = survey(read_file(films::film("mkv-xiph.mkv")));
    // Only Xiph lacing, carried in more than 100 BlockGroups.
    EXPECT_EQ(xiph.lacings, std::set<int>{1});
    EXPECT_GT(xiph.groups, 100u);
    EXPECT_EQ(survey(read_file(films::film("mkv-ebml.mkv"))).lacings, std::set<int>{3});
    // More than one Cluster of unknown size, as a live recording writes them.
    EXPECT_GT(survey(read_file(films::film("mkv-live.mkv"))).unknown_clusters, 1u);

    // Neither the EBML-laced film nor the live one records a Cues position.
    EXPECT_FALSE(info_of("mkv-ebml.mkv").cues_position);
    // Ticks of 100,000 ns, that is, 0.1 ms.
    EXPECT_EQ(info_of("mkv-ebml.mkv").tick_ns, 100000u);
    EXPECT_FALSE(info_of("mkv-live.mkv").cues_position);
    auto zlib = info_of("mkv-zlib.mkv");
    ASSERT_EQ(zlib.tracks.size(), 5u);
    // Only the third and fifth tracks are marked compressed.
    EXPECT_EQ((std::vector<bool>{zlib.tracks[0].compressed, zlib.tracks[1].compressed, zlib.tracks[2].compressed,
                                 zlib.tracks[3].compressed, zlib.tracks[4].compressed}),
              (std::vector<bool>{false, false, true, false, true}));
    auto stripped = info_of("mkv-stripped.mkv");
    ASSERT_EQ(stripped.tracks.size(), 5u);
    EXPECT_EQ(stripped.tracks[2].strip_prefix, (media::Bytes{0x0B, 0x77}));  // the AC-3 sync word
    EXPECT_FALSE(stripped.tracks[0].strip_prefix.empty());
    auto codecs = info_of("mkv-codecs.mkv");
    // Seven tracks: the seventh is forced and in French, the third is named "Opus", and the
    // duration is 3 s give or take 0.5 s.
    ASSERT_EQ(codecs.tracks.size(), 7u);
    EXPECT_TRUE(codecs.tracks[6].flag_forced);
    EXPECT_EQ(codecs.tracks[6].language, "fra");
    EXPECT_EQ(codecs.tracks[2].name, "Opus");
    EXPECT_NEAR(*codecs.duration, 3.0, 0.5);
}

// The cue a start time begins at: the last at or before it, else none (the
// first Cluster).
std::optional<media::CueEntry> cue_for(const std::vector<media::CueEntry>& cues, double seconds, std::uint64_t tick_ns) {
    // Converts the start time to ticks, truncating. For example, 2.7 s with 1,000,000 ns ticks is
    // 2700. The loop overwrites `found` with each qualifying entry, so the result is the last
    // entry in list order whose time is at most 2700.
    auto target = static_cast<std::int64_t>(seconds * 1e9 / static_cast<double>(tick_ns));
    std::optional<media::CueEntry> found;
    for (const auto& c : cues)
        if (c.time <= target) found = c;
    return found;
}

// For three films, reading track 1 from each chosen cue's Cluster must give the tail of the whole
// stream that starts at that Cluster's first block.
TEST_F(MkvFilms, AStartTimeBeginsAtTheClusterOfTheLastCueAtOrBeforeIt) {
    for (const std::string name : {"film.mkv", "mkv-laced.mkv", "mkv-ebml.mkv"}) {
        SCOPED_TRACE(name);
        auto source = std::make_shared<testutil::MemorySource>(read_file(films::film(name)));
        // Each read needs a fresh header, because frames_from consumes the header's reader. Every
        // header is opened on the same in-memory source.
        auto open = [&] {
            auto h = mkv::open_mkv(source);
            EXPECT_TRUE(h.ok());
            return std::move(*h);
        };
        auto first = open();
        media::ContainerInfo info = first.info;
        std::uint64_t video = info.tracks[0].number;
        ASSERT_EQ(video, 1u);
        auto all = frames_from(std::move(first), info.first_cluster, {video});
        auto clusters = survey(source->data()).clusters;
        auto cues = mkv::read_cues(source, info, video);
        ASSERT_TRUE(cues.ok()) << cues.error().message;
        // Only the EBML-laced film has no cues, so for it every start time begins at the first
        // Cluster.
        EXPECT_EQ(cues->empty(), name == "mkv-ebml.mkv");

        // 1000 s lies beyond the end and should pick the last cue.
        for (double t : {0.0, 0.5, 1.0, 2.7, 9.99, 12.0, 1000.0}) {
            SCOPED_TRACE(t);
            auto cue = cue_for(*cues, t, info.tick_ns);
            auto got = frames_from(open(), cue ? cue->position : info.first_cluster, {video});
            ASSERT_FALSE(got.empty());
            ASSERT_LE(got.size(), all.size());
            // A tail of the whole stream, from the start of the cue's Cluster...
            std::size_t skip = all.size() - got.size();
            for (std::size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(got[k].timestamp, all[skip + k].timestamp);
                ASSERT_EQ(got[k].data, all[skip + k].data);
            }
            if (!cue) {
                EXPECT_EQ(skip, 0u);
                continue;
            }
            // ...that begins with the first block of the cue's Cluster.
            ASSERT_TRUE(clusters.count(cue->position)) << "no Cluster at " << cue->position;
            // Counting track-1 blocks stands in for counting frames, which holds while each
            // track-1 block gives one frame.
            EXPECT_EQ(skip, clusters.at(cue->position));
            // The cue's time, in nanoseconds, is never after the requested start.
            EXPECT_LE(cue->time * static_cast<std::int64_t>(info.tick_ns), static_cast<std::int64_t>(t * 1e9));
        }
        // Some start time moves past the first Cluster.
        EXPECT_GT(clusters.size(), 1u);
    }
}

// Cuts the laced film at chosen offsets. Cuts before the first Cluster fail to open with the EOF
// message. Later cuts open and yield a strict prefix of the whole film's frames, ending either
// cleanly or with UnexpectedEof.
TEST_F(MkvFilms, CutFilmsEndCleanlyAtABlockAndFailInsideOne) {
    std::string bytes = read_file(films::film("mkv-laced.mkv"));
    auto whole_header = mkv::open_mkv(std::make_shared<testutil::MemorySource>(bytes));
    ASSERT_TRUE(whole_header.ok());
    std::uint64_t first_cluster = whole_header->info.first_cluster;
    auto cues_at = whole_header->info.cues_position;  // mkvmerge writes them after the Clusters
    // Cues in the second half keep the middle cut and the one-byte-short cut among the Clusters.
    ASSERT_TRUE(cues_at && *cues_at > bytes.size() / 2);
    // Tracks 1 to 5 are selected.
    auto whole = frames_from(std::move(*whole_header), first_cluster, {1, 2, 3, 4, 5});

    struct Case {
        const char* name;
        std::size_t cut;
        std::optional<std::string> open_error;
    };
    const Case cases[] = {
        {"inside the EBML header", 10, "failed to fill whole buffer"},
        {"before the first Cluster", first_cluster - 1, "failed to fill whole buffer"},
        {"inside the first block's body", first_cluster + 40, std::nullopt},
        {"in the middle", bytes.size() / 2, std::nullopt},
        {"one byte short of the Cues (inside the last block)", *cues_at - 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = mkv::open_mkv(std::make_shared<testutil::MemorySource>(bytes.substr(0, c.cut)));
        if (c.open_error) {
            ASSERT_FALSE(h.ok());
            EXPECT_EQ(h.error().message, *c.open_error);
            continue;
        }
        ASSERT_TRUE(h.ok()) << h.error().message;
        std::optional<util::Error> error;
        auto got = frames_from(std::move(*h), first_cluster, {1, 2, 3, 4, 5}, &error);
        // A cut file can never yield every frame.
        ASSERT_LT(got.size(), whole.size());
        // The frames that do come match the whole film's frames in order and content.
        for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k].data, whole[k].data);
        // Either the cut fell inside a block's body, or at a boundary or in a
        // header, which end the stream cleanly.
        if (error) {
            EXPECT_EQ(error->message, "failed to fill whole buffer");
            EXPECT_EQ(error->kind, util::ErrorKind::UnexpectedEof);
        }
    }
}

// 300 rounds with the generator seeded at 7, so every run applies the same damage. Each round
// either fails to open or reads frames, which must end with a bounded count and bounded reading.
// Both outcomes must occur at least once.
TEST_F(MkvFilms, DamagedFilmsGiveErrorsOrFewerFramesButAlwaysEnd) {
    std::string bytes = read_file(films::film("mkv-laced.mkv"));
    std::mt19937 rng(7);
    std::size_t opened = 0, failed = 0;
    for (int round = 0; round < 300; ++round) {
        std::string damaged = bytes;
        // Between 1 and 16 bytes are overwritten per round.
        int flips = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < flips; ++i) {
            // Most damage where the structure is: the first few kilobytes.
            std::size_t at = rng() % 2 ? rng() % 6000 : rng() % damaged.size();
            // The new value is random and may equal the old one.
            damaged[at] = static_cast<char>(rng());
        }
        auto source = std::make_shared<testutil::MemorySource>(damaged);
        auto h = mkv::open_mkv(source);
        if (!h.ok()) {
            ++failed;
            continue;
        }
        ++opened;
        media::ContainerInfo info = h->info;
        auto cues = mkv::read_cues(source, info, 1);
        std::optional<util::Error> error;
        auto got = frames_from(std::move(*h), info.first_cluster, all_tracks(info), &error);
        // Damage must not make the reader invent frames without end.
        EXPECT_LT(got.size(), 100000u);
        // Nothing asks for more than the file can give.
        EXPECT_LT(source->bytes_read, 8 * damaged.size());
    }
    EXPECT_GT(opened, 0u);
    EXPECT_GT(failed, 0u);
}

}  // namespace
