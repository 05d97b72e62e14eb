// The MP4 reader against FFmpeg on generated films served by the test
// provider: every indexed track's frames (time, key flag, size, MD5 of the
// bytes) equal FFmpeg's packets (`ffmpeg -c copy -f framemd5` per stream,
// times and flags from `ffprobe -show_packets`), from time 0 and from later
// start times; the listed tracks agree with ffprobe's streams.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/detail/md5.hpp>
#include <fstream>
#include <map>
#include <sstream>

#include "ends.hpp"
#include "films.hpp"
#include "mp4_build.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"
#include "testutil.hpp"
#include "mp4r/mp4_frames.hpp"
#include "mp4r/open_mp4.hpp"

namespace {

// Times are in microseconds, converted from the stream's time base by to_us. The key flag comes
// from ffprobe's packet flags.
struct RefPacket {
    std::int64_t pts_us = 0;
    std::int64_t duration_us = 0;
    std::uint64_t size = 0;
    bool key = false;
    std::string md5;
};

// One ffprobe stream. index is FFmpeg's stream position, used with -map and to line up tracks. id
// is compared with the reader's track number. Numeric fields that ffprobe leaves out stay 0
// through num's fallback.
struct RefStream {
    int index = 0;
    std::uint64_t id = 0;
    std::string codec_name;
    std::string codec_type;
    std::int64_t channels = 0;
    std::int64_t sample_rate = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string language;
    std::int64_t tb_den = 1;
    std::vector<RefPacket> packets;
};

// Returns the program's stdout. A failed spawn or a nonzero exit records a test failure, but the
// function still returns (empty after a failed spawn), so callers go on parsing whatever came
// back.
std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto child = platform::spawn_piped(program, args);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    std::string out, err;
    EXPECT_EQ(films::finish(*child, &out, &err), 0) << program << ": " << err;
    return out;
}

// Multiplies in 128 bits so that a large unit count times a million cannot overflow before the
// division; the result is truncated. Example: 3003 units at den 90000 gives 3003000000 / 90000 =
// 33366 µs.
std::int64_t to_us(std::int64_t units, std::int64_t den) {
    return static_cast<std::int64_t>(static_cast<__int128>(units) * 1000000 / den);
}

// ffprobe's JSON gives some numbers as strings. A "0x" prefix is parsed as hex (e.g. "0x1f" gives
// 31), any other string as decimal, and a real JSON number is converted directly. A missing key
// yields the fallback.
std::int64_t num(const boost::json::object& o, const char* key, std::int64_t fallback = 0) {
    auto it = o.find(key);
    if (it == o.end()) return fallback;
    if (it->value().is_string()) {
        const auto& s = it->value().get_string();
        return s.starts_with("0x") ? std::stoll(std::string(s.subview().substr(2)), nullptr, 16)
                                   : std::stoll(std::string(s));
    }
    return it->value().to_number<std::int64_t>();
}

// The MD5 of each packet of one stream, in FFmpeg's order.
std::vector<std::string> packet_md5s(const std::string& file, int stream) {
    // Stream copy writes one hash per packet of the chosen stream over its unchanged bytes;
    // -nostdin keeps ffmpeg from reading the terminal.
    std::istringstream lines(run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", file, "-map",
                                                     "0:" + std::to_string(stream), "-c", "copy", "-f", "framemd5",
                                                     "-"}));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
        // framemd5 header lines start with '#'.
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash[, side data...]
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, ',');) fields.push_back(field.substr(field.find_first_not_of(' ')));
        // The sixth field is the hash. A shorter line still pushes an empty string, so positions
        // stay aligned with ffprobe's packets.
        out.push_back(fields.size() > 5 ? fields[5] : "");
    }
    return out;
}

std::vector<RefStream> reference(const std::string& file) {
    // A single ffprobe run lists every stream and every packet, limited to the entries read below.
    auto json = boost::json::parse(run("/usr/bin/ffprobe", {"-v", "error", "-show_streams", "-show_packets",
                                                            "-show_entries",
                                                            "stream=index,id,codec_name,codec_type,channels,"
                                                            "sample_rate,width,height,time_base:stream_tags=language:"
                                                            "packet=stream_index,pts,dts,duration,size,flags",
                                                            "-of", "json", file}))
                    .as_object();
    std::vector<RefStream> streams;
    // The packet loop looks streams up with at(stream_index), which relies on this array being in
    // index order; an out-of-range index throws.
    for (const auto& v : json["streams"].as_array()) {
        const auto& s = v.as_object();
        RefStream r;
        r.index = static_cast<int>(num(s, "index"));
        r.id = static_cast<std::uint64_t>(num(s, "id"));
        r.codec_name = s.at("codec_name").as_string().c_str();
        r.codec_type = s.at("codec_type").as_string().c_str();
        r.channels = num(s, "channels");
        r.sample_rate = num(s, "sample_rate");
        r.width = num(s, "width");
        r.height = num(s, "height");
        const std::string tb(s.at("time_base").as_string().c_str());
        // For a time_base such as "1/90000" only the denominator after the slash is kept, so to_us
        // counts each unit as 1/den second.
        r.tb_den = std::stoll(tb.substr(tb.find('/') + 1));
        // Without a language tag the field stays empty, and the test then skips the language
        // check.
        if (auto t = s.find("tags"); t != s.end() && t->value().as_object().contains("language"))
            r.language = t->value().as_object().at("language").as_string().c_str();
        streams.push_back(std::move(r));
    }
    for (const auto& v : json["packets"].as_array()) {
        const auto& p = v.as_object();
        auto& r = streams.at(static_cast<std::size_t>(num(p, "stream_index")));
        // Packets that have no pts fall back to their dts.
        const std::int64_t pts = p.contains("pts") ? num(p, "pts") : num(p, "dts");
        // A flags string starting with 'K' (e.g. "K__") marks a key packet.
        r.packets.push_back({to_us(pts, r.tb_den), to_us(num(p, "duration"), r.tb_den),
                             static_cast<std::uint64_t>(num(p, "size")),
                             p.at("flags").as_string().starts_with("K"), ""});
    }
    return streams;
}

// Each element of the digest is printed as eight zero-padded lowercase hex digits and appended,
// giving the text compared with framemd5's hash column.
std::string md5_hex(const media::Bytes& data) {
    boost::uuids::detail::md5 h;
    h.process_bytes(data.data(), data.size());
    boost::uuids::detail::md5::digest_type d;
    h.get_digest(d);
    std::string out;
    char buf[9];
    for (unsigned w : d) {
        std::snprintf(buf, sizeof buf, "%08x", w);
        out += buf;
    }
    return out;
}

// Maps ffprobe's codec_name to the codec_id the reader reports. at() throws for a codec missing
// here, which fails the test.
const std::map<std::string, std::string> kCodecIds = {
    {"h264", "V_MPEG4/ISO/AVC"}, {"hevc", "V_MPEGH/ISO/HEVC"}, {"aac", "A_AAC"},     {"ac3", "A_AC3"},
    {"eac3", "A_EAC3"},         {"mp3", "A_MPEG/L3"},         {"mov_text", "S_TEXT/TX3G"}, {"opus", "MP4/Opus"},
    {"flac", "MP4/fLaC"},       {"pcm_s16le", "MP4/sowt"},
};

// Parameterised by film name. The films are made once per suite, and each test starts its own
// provider.
class Mp4Films : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(films::ensure(), ""); }

    void SetUp() override {
        provider.emplace();
        ASSERT_NE(provider->port, 0) << "the test provider did not start";
    }

    // Reads the film over HTTP from the provider, not from disk, with a new source on each call,
    // so every open starts from scratch.
    media::Result<mp4r::Mp4Index> open() {
        auto source = std::make_shared<ends::RemoteSource>(provider->movie(GetParam()));
        return mp4r::open_mp4(source);
    }

    // Held in an optional so that SetUp can construct a fresh provider for each test; port 0 means
    // it did not start.
    std::optional<films::Provider> provider;
};

}  // namespace

TEST_P(Mp4Films, TracksAndFramesMatchFfmpeg) {
    // FFmpeg reads the file on disk, while the reader gets the same bytes through the provider.
    const std::string path = films::film(GetParam()).string();
    auto streams = reference(path);
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // The sparse film's moov lies past a 4.3 GiB box: found by seeking, not reading.
    if (std::string(GetParam()) == "mp4-sparse.mp4") {
        EXPECT_NE(opened->note.find(" after the frames, "), std::string::npos) << opened->note;
    }
    const auto tracks = opened->info.tracks;
    const auto index = opened->index;
    // The first index is released here; each start time below reopens the film so that its reader
    // begins afresh.
    opened = media::Result<mp4r::Mp4Index>(media::invalid_data("moved"));

    // Every stream FFmpeg finds is listed, as FFmpeg describes it.
    ASSERT_EQ(tracks.size(), streams.size());
    // by_number maps a track number to its reference stream. indexed keeps only tracks that have
    // sample entries; those are the tracks asked for and compared.
    std::map<std::uint64_t, const RefStream*> by_number;
    std::vector<std::uint64_t> indexed;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& t = tracks[i];
        const auto& s = streams[i];
        SCOPED_TRACE("track " + std::to_string(t.number) + " " + t.codec_id);
        EXPECT_EQ(t.number, s.id);
        EXPECT_EQ(t.codec_id, kCodecIds.at(s.codec_name));
        if (!s.language.empty()) {
            EXPECT_EQ(t.language, s.language);
        }
        if (s.codec_type == "video") {
            EXPECT_EQ(t.pixel_width, static_cast<std::uint32_t>(s.width));
            EXPECT_EQ(t.pixel_height, static_cast<std::uint32_t>(s.height));
        }
        // The sound fields are read for the codecs the converter plays.
        if (s.codec_type == "audio" && t.codec_id.rfind("MP4/", 0) == 0) {
            EXPECT_EQ(t.sampling_frequency, 0.0);
            EXPECT_EQ(t.channels, 0u);
        } else if (s.codec_type == "audio") {
            EXPECT_EQ(t.sampling_frequency, static_cast<double>(s.sample_rate));
            // MP3 in MP4 carries no channel count outside its frames.
            if (s.codec_name != "mp3") {
                EXPECT_EQ(t.channels, static_cast<std::uint32_t>(s.channels));
            }
        }
        by_number[t.number] = &s;
        if (!index[i].entries.empty()) indexed.push_back(t.number);
    }
    ASSERT_FALSE(indexed.empty());

    // The video's key frames from FFmpeg's packets, to find the expected starts.
    const RefStream* video = nullptr;
    // The first track with track_type 1 gives the key frames that decide the start point. If no
    // track matches, video stays null and start_us stays 0.
    for (const auto& t : tracks)
        if (t.track_type == 1) {
            video = by_number[t.number];
            break;
        }

    // Each start time runs through a fresh reader, and every frame is taken until the end of data.
    for (double start : {0.0, 1.5, 1000.0}) {
        SCOPED_TRACE("start " + std::to_string(start));
        auto reopened = open();
        ASSERT_TRUE(reopened.ok());
        // All indexed tracks are read together; frames are sorted by track number so each can be
        // compared with its own stream.
        auto frames = mp4r::mp4_frames_at(std::move(*reopened), start, indexed);
        std::map<std::uint64_t, std::vector<media::Frame>> got;
        for (;;) {
            auto f = frames->next_frame();
            ASSERT_TRUE(f.ok()) << f.error().message;
            if (!*f) break;
            got[(*f)->track].push_back(std::move(**f));
        }

        // start_us is the latest video key packet at or before the target. Example: key packets at
        // 0, 1000000 and 2000000 µs with start 1.5 give target 1500000 and start_us 1000000.
        const std::int64_t target = static_cast<std::int64_t>(start * 1e6);
        std::int64_t start_us = 0;
        if (video)
            for (const auto& p : video->packets)
                if (p.key && p.pts_us <= target) start_us = std::max(start_us, p.pts_us);

        for (std::uint64_t number : indexed) {
            const RefStream& s = *by_number[number];
            SCOPED_TRACE("track " + std::to_string(number) + " " + s.codec_name);
            const bool is_video = video == &s;
            // Skips packets earlier than start_us, and in the video stream also any non-key packet
            // up to the first key packet. The expected frames are s.packets[first..].
            std::size_t first = 0;
            while (first < s.packets.size() &&
                   (s.packets[first].pts_us < start_us || (is_video && !s.packets[first].key)))
                ++first;
            // Copied, because it may be trimmed below.
            auto ours = got[number];
            // FFmpeg drops samples that begin where the edit ends (an empty
            // closing cue of a text track); ours only shifts by the edit.
            if (!s.packets.empty() && ours.size() > s.packets.size() - first) {
                const RefPacket& last = s.packets.back();
                for (std::size_t i = s.packets.size() - first; i < ours.size(); ++i)
                    EXPECT_GE(ours[i].timestamp, last.pts_us + last.duration_us);
                ours.resize(s.packets.size() - first);
            }
            ASSERT_EQ(ours.size(), s.packets.size() - first);
            // Hashes are indexed by FFmpeg's packet position, so frame i matches md5s[first + i].
            const auto md5s = packet_md5s(path, s.index);
            ASSERT_EQ(md5s.size(), s.packets.size());
            for (std::size_t i = 0; i < ours.size(); ++i) {
                const RefPacket& want = s.packets[first + i];
                const media::Frame& f = ours[i];
                SCOPED_TRACE("frame " + std::to_string(i));
                EXPECT_EQ(f.timestamp, want.pts_us);
                EXPECT_EQ(f.keyframe, want.key);
                // The length is rebuilt big-endian from the data size, high byte first: 5 bytes
                // become 00 05. An empty sample skips the hash check, but its duration is still
                // checked. Only text frames carry a duration.
                if (s.codec_name == "mov_text") {
                    // FFmpeg hands out the whole sample; ours loses the 16-bit length.
                    media::Bytes sample = {static_cast<std::uint8_t>(f.data.size() >> 8),
                                           static_cast<std::uint8_t>(f.data.size())};
                    sample.insert(sample.end(), f.data.begin(), f.data.end());
                    if (!f.data.empty()) {
                        EXPECT_EQ(md5_hex(sample), md5s[first + i]);
                    }
                    ASSERT_TRUE(f.duration);
                    EXPECT_EQ(static_cast<std::int64_t>(*f.duration), want.duration_us);
                } else {
                    EXPECT_EQ(f.data.size(), want.size);
                    EXPECT_EQ(md5_hex(f.data), md5s[first + i]);
                    EXPECT_FALSE(f.duration);
                }
                // Stops at the first failing frame instead of reporting every later one.
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// gtest allows only letters, digits and underscores in parameter names, so every other character
// becomes '_': "mp4-faststart.m4v" becomes "mp4_faststart_m4v".
INSTANTIATE_TEST_SUITE_P(Films, Mp4Films,
                         ::testing::Values("film.mp4", "mp4-faststart.m4v", "mp4-emptyedit.mp4", "mp4-negcts.mp4",
                                           "mp4-codecs.mp4", "mp4-avc3.mp4", "mp4-hev1.mp4", "mp4-film.mov",
                                           "mp4-v2.mov", "mp4-pcm.mov", "mp4-co64.mp4", "mp4-wide-moov.mp4",
                                           "mp4-sparse.mp4"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Both layouts are refused at open time with the reader's "fragmented MP4" error.
TEST(Mp4FilmsRefused, FragmentedFilms) {
    ASSERT_EQ(films::ensure(), "");
    films::Provider provider;
    ASSERT_NE(provider.port, 0);
    for (const char* name : {"mp4-frag.mp4", "mp4-moof-first.mp4"}) {
        auto opened = mp4r::open_mp4(std::make_shared<ends::RemoteSource>(provider.movie(name)));
        ASSERT_FALSE(opened.ok()) << name;
        EXPECT_EQ(opened.error().message, "fragmented MP4") << name;
    }
}

namespace {

// An MP4 whose video samples lie in the file back to front (after the first
// `in_order`) makes a new provider request of nearly every sample. Through
// the real helper and the test provider, the conversion asks a bounded number
// of times, then ends with its failure logged. Each case in a process of its
// own under ctest: the pacing gate allows 30 requests a minute.
struct ScatteredCase {
    // The film's file name in the films directory.
    const char* name;
    // How many samples are stored in order before the rest are laid out back to front.
    std::uint32_t in_order;
    // The HTTP status the answer must start with.
    int status;
    // Text that must appear in the application log.
    const char* logged;
};

void convert_scattered(const ScatteredCase& c) {
    using namespace mp4build;
    ASSERT_EQ(films::ensure(), "");
    films::Provider provider;
    ASSERT_NE(provider.port, 0);
    // LOCALAPPDATA points into a temporary directory, so the application log is written where it
    // is read back below.
    testutil::TempDir logs;
    ::setenv("LOCALAPPDATA", logs.path.c_str(), 1);
    ::setenv("BRELLOWIND_CONVERT", "1", 1);
    // Port 0 lets the system choose a free port; the helper reports the one it bound.
    auto port = server::start_helper_server_on(testutil::test_app(), 0);
    ASSERT_TRUE(port.ok());
    const std::string host = "127.0.0.1:" + std::to_string(*port);

    // 600 samples of 100 bytes each.
    constexpr std::uint32_t kSamples = 600, kSize = 100;
    const Bytes ftyp = box("ftyp", cat({text("isom"), u32(512), text("isomiso2avc1mp41")}));
    auto moov = [&](std::uint32_t base) {
        Bytes stco = cat({zeros(4), u32(kSamples)});  // version/flags, entry count
        for (std::uint32_t i = 0; i < kSamples; ++i) {
            // Samples before in_order take their own slot, and the rest count down from the last
            // slot. With in_order 300, sample 300 sits in slot 599 and sample 599 in slot 300.
            // With in_order 0, sample 0 sits in slot 599.
            const std::uint32_t at = i < c.in_order ? i : kSamples - 1 - (i - c.in_order);
            stco = cat({stco, u32(base + at * kSize)});
        }
        const Bytes tables = cat({box("stts", table32(1, {kSamples, 40})),  // 25 a second
                                  box("stsc", table32(1, {1, 1, 1})),        // one sample per chunk
                                  box("stsz", cat({zeros(4), u32(kSize), u32(kSamples)})), box("stco", stco)});
        return box("moov", cat({mvhd(1000, 24000), trak({1, "vide", 1000, 0, avc1_entry(), tables, {}})}));
    };
    // base is where mdat's payload starts: ftyp, the moov, then mdat's 8-byte header. Building
    // moov with base 0 gives the right size, because every stco entry is 4 bytes whatever its
    // value.
    const auto base = static_cast<std::uint32_t>(ftyp.size() + moov(0).size() + 8);
    // The media data is all zero bytes; only the offsets matter.
    const Bytes film = cat({ftyp, moov(base), box("mdat", Bytes(std::size_t(kSamples) * kSize, 0))});
    std::ofstream(films::film(c.name), std::ios::binary)
        .write(reinterpret_cast<const char*>(film.data()), static_cast<std::streamsize>(film.size()));

    const std::string path = "/files/" + std::string(c.name);
    std::string url;
    platform::url::form_encode_append(url, provider.url(path));
    // The provider's URL is form-encoded into the url query of the helper's token-protected remux
    // route.
    const std::string target = server::token_route(server::current_proxy_prefix(), "/remux/") + "?url=" + url;
    auto r = testutil::raw_exchange(
        *port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(60));
    ::unsetenv("BRELLOWIND_CONVERT");
    std::filesystem::remove(films::film(c.name));

    // The status line must open the response. For a 200, the body must not end with the chunked
    // terminator, since the answer has to end cut short.
    EXPECT_EQ(r.raw.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << r.raw.substr(0, 200);
    if (c.status == 200) EXPECT_FALSE(r.raw.ends_with("\r\n0\r\n\r\n")) << "the body was ended as if complete";
    const std::string log = testutil::read_file(logs.path / "Quorvellan" / "Logs" / "app.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The provider's record of the requests made for this film's path.
    const auto requests =
        boost::json::parse(testutil::http_get(provider.port, "/__requests?path=" + path, "127.0.0.1").body).as_array();
    // Opening (the moov, the conversion's start), then the free reopens.
    EXPECT_LE(requests.size(), mp4r::Mp4Frames::kFreeReopens + 4);
}

}  // namespace

// No fragment is ready before the bound is passed: the film is refused.
TEST(Mp4FilmsRefused, ScatteredSampleOffsetsFromTheStartRefuseTheFilm) {
    // With in_order 0, every sample after the first is read out of order.
    convert_scattered({"mp4-scattered.mp4", 0, 415, "refused: sample offsets jump too often"});
}

// Twelve seconds play, then the answer is cut short (no final chunk).
TEST(Mp4FilmsRefused, ScatteredSampleOffsetsLaterCutTheAnswer) {
    convert_scattered({"mp4-scattered-late.mp4", 300, 200, "convert: stopped: sample offsets jump too often"});
}
