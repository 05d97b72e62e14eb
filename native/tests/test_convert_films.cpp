// The built-in converter end to end: the real helper on a free port with
// BRELLOWIND_CONVERT set, the real test provider serving the generated
// films. Each answer is checked against FFmpeg (the packets' bytes with
// framemd5, the times with ffprobe), read by mp4box.js (testkit/mp4check)
// for its own view of the times, and decoded by FFmpeg with -xerror.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <strings.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "films.hpp"
#include "media_tools.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"
#include "server/parked.hpp"
#include "subs.hpp"
#include "testutil.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// One packet of a stream: its presentation time in seconds, its size and
// the MD5 of its bytes.
struct Packet {
    double pts = 0;
    std::string size, md5;
    bool key = false;
};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, sep)) out.push_back(piece);
    return out;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.front() == ' ')) s.erase(s.begin());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// The packets of one stream of a file: bytes from
//   ffmpeg -i FILE -map M -c copy -f framemd5 -
// and times and key flags from
//   ffprobe -select_streams M -show_entries packet=pts_time,flags -of csv FILE
std::vector<Packet> packets(const std::filesystem::path& file, const std::string& stream) {
    auto md5 = media_tools::run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-map",
                                                    "0:" + stream, "-c", "copy", "-f", "framemd5", "-"});
    EXPECT_EQ(md5.status, 0) << md5.err;
    auto probe = media_tools::run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                                       "packet=pts_time,flags", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    std::vector<Packet> out;
    for (const auto& line : split(md5.out, '\n')) {
        if (line.empty() || line[0] == '#') continue;
        auto f = split(line, ',');
        if (f.size() < 6) continue;
        out.push_back({0, trim(f[4]), trim(f[5]), false});
    }
    std::vector<std::string> times;
    for (auto& line : split(probe.out, '\n'))
        if (!trim(line).empty()) times.push_back(line);  // a packet with side data adds an empty line
    EXPECT_EQ(times.size(), out.size()) << file << " " << stream;
    for (std::size_t i = 0; i < out.size() && i < times.size(); ++i) {
        auto f = split(times[i], ',');
        out[i].pts = f.empty() || f[0] == "N/A" ? NAN : std::stod(f[0]);
        out[i].key = f.size() > 1 && f[1].find('K') != std::string::npos;
    }
    return out;
}

// One sample as mp4box.js reads the output: times in seconds.
struct Sample {
    double dts = 0, pts = 0;
    bool sync = false;
};
struct Reading {
    std::vector<std::string> codecs;
    std::map<std::int64_t, std::vector<Sample>> samples;  // by track id
    std::vector<std::int64_t> sequences;
    std::string error;
};

Reading read_with_mp4box(const std::filesystem::path& file) {
    Reading r;
    auto run = media_tools::run(
        "/usr/bin/node", {(films::repo_root() / "testkit" / "mp4check" / "check.js").string(), file.string()});
    if (run.status != 0) {
        r.error = run.err;
        return r;
    }
    auto doc = json::parse(run.out).as_object();
    if (!doc.at("error").is_null()) r.error = json::serialize(doc.at("error"));
    std::map<std::int64_t, double> timescale;
    for (const auto& t : doc.at("tracks").as_array()) {
        r.codecs.push_back(json::value_to<std::string>(t.at("codec")));
        timescale[t.at("id").as_int64()] = static_cast<double>(t.at("timescale").as_int64());
    }
    for (const auto& fr : doc.at("fragments").as_array()) {
        r.sequences.push_back(fr.at("sequence").as_int64());
        for (const auto& traf : fr.at("trafs").as_array()) {
            const auto id = traf.at("track").as_int64();
            std::int64_t dts = traf.at("tfdt").as_int64();
            for (const auto& run_ : traf.at("runs").as_array()) {
                for (const auto& s : run_.at("samples").as_array()) {
                    const double scale = timescale[id];
                    r.samples[id].push_back({dts / scale, (dts + s.at("cto").as_int64()) / scale,
                                             s.at("sync").as_bool()});
                    dts += s.at("duration").as_int64();
                }
            }
        }
    }
    return r;
}

// Decoded by FFmpeg, which must find nothing wrong. The frames keep their
// own times (a film may leave its frame rate uneven in decode order).
std::string decode_errors(const std::filesystem::path& file) {
    auto r = media_tools::run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-xerror", "-i", file.string(),
                                                  "-fps_mode", "passthrough", "-enc_time_base:v", "-1", "-f", "null",
                                                  "-"});
    return r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
}

}  // namespace

class Convert : public ::testing::Test {
protected:
    testutil::TempDir logs, tmp;
    std::optional<films::Provider> provider;
    std::uint16_t port = 0;
    std::string host, remux_route, subs_route, proxy_prefix;

    static void SetUpTestSuite() { ASSERT_EQ(films::ensure(), ""); }
    void SetUp() override {
        provider.emplace();
        ASSERT_NE(provider->port, 0) << "the test provider did not start";
        ::setenv("LOCALAPPDATA", logs.path.c_str(), 1);
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        ::setenv("BRELLOWIND_CONVERT", "1", 1);
        auto r = server::start_helper_server_on(testutil::test_app(), 0);
        ASSERT_TRUE(r.ok());
        port = *r;
        host = "127.0.0.1:" + std::to_string(port);
        proxy_prefix = server::current_proxy_prefix();
        remux_route = server::token_route(proxy_prefix, "/remux/");
        subs_route = server::token_route(proxy_prefix, "/subs/");
    }
    void TearDown() override { ::unsetenv("BRELLOWIND_CONVERT"); }

    static std::string enc(const std::string& s) {
        std::string out;
        platform::url::form_encode_append(out, s);
        return out;
    }
    std::string target(const std::string& film, const std::string& more = "") const {
        return remux_route + "?url=" + enc(provider->movie(film)) + more;
    }
    testutil::RawResponse get(const std::string& t) const {
        return testutil::raw_exchange(port, "GET " + t + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                                      60s);
    }
    std::string log() const { return testutil::read_file(logs.path / "Quorvellan" / "Logs" / "app.log"); }
    std::filesystem::path save(const std::string& body, const std::string& name) const {
        auto p = tmp.path / name;
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    std::string provider_requests(const std::string& film) const {
        return testutil::http_get(provider->port, "/__requests?path=/movie/u/p/" + film, "127.0.0.1").body;
    }

    struct FilmCase {
        std::string film;
        std::string video_codec;  // start of the codec string
        std::string audio_stream;  // FFmpeg's stream of the chosen audio ("" for none)
        std::string audio_codec;
        std::string query = "";
        bool source_times = true;  // the source's times are FFmpeg's (Matroska); else only their spacing
    };

    // Converts the whole film and checks the answer against FFmpeg's view of the source.
    void check_film(const FilmCase& c) {
        SCOPED_TRACE(c.film + c.query);
        auto r = get(target(c.film, c.query));
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers) names.push_back(name);
        std::vector<std::string> expected_names = {"Content-Type", "Cache-Control", "X-Codecs",
                                                   "Access-Control-Expose-Headers", "X-Tracks", "X-Session"};
        if (r.header("X-Duration")) expected_names.push_back("X-Duration");
        names.resize(std::min(names.size(), expected_names.size()));
        EXPECT_EQ(names, expected_names);
        EXPECT_EQ(r.header("Content-Type"), "video/mp4");
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        const auto codecs = split(r.header("X-Codecs").value_or(""), ',');
        ASSERT_EQ(codecs.size(), c.audio_stream.empty() ? 1u : 2u) << r.header("X-Codecs").value_or("");
        EXPECT_EQ(codecs[0].rfind(c.video_codec, 0), 0u) << codecs[0];
        if (!c.audio_stream.empty()) {
            EXPECT_EQ(codecs[1], c.audio_codec);
        }

        const auto out = save(r.body, "out.mp4");
        const auto source = films::film(c.film);
        const Reading m = read_with_mp4box(out);
        ASSERT_EQ(m.error, "");
        // Hexadecimal digits of codec strings are read in either case.
        ASSERT_EQ(m.codecs.size(), codecs.size());
        for (std::size_t i = 0; i < codecs.size(); ++i) EXPECT_TRUE(strcasecmp(m.codecs[i].c_str(), codecs[i].c_str()) == 0) << m.codecs[i];
        for (std::size_t i = 0; i < m.sequences.size(); ++i) EXPECT_EQ(m.sequences[i], static_cast<std::int64_t>(i + 1));

        // Video: every packet of the source, the same bytes, the same times.
        const auto src_video = packets(source, "v:0");
        const auto out_video = packets(out, "v:0");
        ASSERT_EQ(out_video.size(), src_video.size());
        const auto& samples = m.samples.at(1);
        ASSERT_EQ(samples.size(), src_video.size());
        for (std::size_t i = 0; i < src_video.size(); ++i) {
            ASSERT_EQ(out_video[i].md5, src_video[i].md5) << "video packet " << i;
            EXPECT_EQ(samples[i].sync, src_video[i].key) << "video packet " << i;
            const double want = c.source_times ? src_video[i].pts : src_video[i].pts - src_video[0].pts + samples[0].pts;
            EXPECT_NEAR(samples[i].pts, want, 1.5 / 90000) << "video packet " << i;
            if (i) {
                EXPECT_GT(samples[i].dts, samples[i - 1].dts);
            }
        }
        // Audio: the source's packets from about the first picture on.
        if (!c.audio_stream.empty()) {
            const auto src_audio = packets(source, c.audio_stream);
            const auto out_audio = packets(out, "a:0");
            ASSERT_FALSE(out_audio.empty());
            std::size_t skip = 0;
            while (skip < src_audio.size() && src_audio[skip].md5 != out_audio[0].md5) ++skip;
            // Sound before the first picture is left out: at most a lace of it.
            ASSERT_LT(skip, src_audio.size());
            EXPECT_LE(src_audio[skip].pts - src_audio[0].pts, 0.3);
            ASSERT_EQ(out_audio.size() + skip, src_audio.size());
            const auto& a = m.samples.at(2);
            for (std::size_t i = 0; i < out_audio.size(); ++i) {
                ASSERT_EQ(out_audio[i].md5, src_audio[i + skip].md5) << "audio packet " << i;
                const double want = c.source_times ? src_audio[i + skip].pts
                                                   : src_audio[i + skip].pts - src_video[0].pts + samples[0].pts;
                EXPECT_NEAR(a[i].dts, want, 0.06) << "audio packet " << i;
            }
        }
        EXPECT_EQ(decode_errors(out), "");
    }
};

TEST_F(Convert, MatroskaFilmsMatchFfmpegsPackets) {
    const std::vector<FilmCase> cases = {
        {"film.mkv", "avc1.64001e", "a:0", "mp4a.40.2"},
        {"film.mkv", "avc1.64001e", "a:1", "ac-3", "&a=1"},
        {"hevc.mkv", "hvc1.", "a:0", "mp4a.40.2"},
        {"noaudio.mkv", "avc1.", "", ""},
        {"mkv-codecs.mkv", "hvc1.", "a:0", "ec-3"},            // E-AC-3; Opus and FLAC are not offered
        {"mkv-codecs.mkv", "hvc1.", "a:3", "mp4a.6B", "&snd=mp3"},
        {"mkv-laced.mkv", "avc1.", "a:0", "mp4a.40.2"},          // AAC laced
        {"mkv-laced.mkv", "avc1.", "a:1", "ac-3", "&a=1"},       // AC-3 in fixed-size lacing
        {"mkv-laced.mkv", "avc1.", "a:2", "mp4a.6B", "&a=2"},    // MP3 laced
        {"mkv-xiph.mkv", "avc1.", "a:2", "mp4a.6B", "&a=2"},
        {"mkv-ebml.mkv", "avc1.", "a:1", "ac-3", "&a=1"},        // no Cues, 0.1 ms ticks
        {"mkv-live.mkv", "avc1.", "a:0", "mp4a.40.2"},           // Clusters of unknown size
        {"mkv-stripped.mkv", "avc1.", "a:2", "mp4a.6B", "&a=2"},  // header stripping
        {"mkv-zlib.mkv", "avc1.", "a:2", "mp4a.6B", "&a=1"},     // the zlib AC-3 is not a candidate
    };
    for (const auto& c : cases) check_film(c);
}

TEST_F(Convert, Mp4FilmsMatchFfmpegsPackets) {
    const std::vector<FilmCase> cases = {
        {"film.mp4", "avc1.64001e", "a:0", "mp4a.40.2", "", false},
        {"mp4-faststart.m4v", "avc1.", "a:0", "mp4a.40.2", "", false},  // moov first, B-frames
        {"mp4-emptyedit.mp4", "avc1.", "a:0", "mp4a.40.2", "", false},  // edit lists
        {"mp4-negcts.mp4", "avc1.", "a:0", "mp4a.40.2", "", false},     // negative composition offsets
        {"mp4-codecs.mp4", "hvc1.", "a:0", "ec-3", "", false},
        {"mp4-avc3.mp4", "avc", "a:0", "ac-3", "", false},
        {"mp4-film.mov", "avc1.", "a:0", "mp4a.40.2", "", false},
        {"mp4-pcm.mov", "avc1.", "a:1", "mp4a.40.2", "", false},  // PCM is not offered
        {"mp4-co64.mp4", "avc1.", "a:0", "mp4a.40.2", "", false},   // moov last
    };
    for (const auto& c : cases) check_film(c);
}
