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

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "films.hpp"
#include "gate.hpp"
#include "helper_with_films.hpp"
#include "media_tools.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"
#include "convert/mkv_start.hpp"
#include "convert/preparation.hpp"
#include "convert/webvtt_cues.hpp"
#include "ebml_builder.hpp"
#include "memory_source.hpp"
#include "mkv/mkv.hpp"
#include "convert/parked.hpp"
#include "convert/side_files.hpp"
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

struct FilmCase {
    std::string film;
    std::string video_codec;  // start of the codec string
    std::string audio_stream;  // FFmpeg's stream of the chosen audio ("" for none)
    std::string audio_codec;
    std::string query = "";
    bool source_times = true;  // the source's times are FFmpeg's (Matroska); else only their spacing
};

void PrintTo(const FilmCase& c, std::ostream* out) { *out << c.film << c.query; }

}  // namespace

class Convert : public HelperWithFilms {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(films::ensure(), ""); }
    void SetUp() override { start_helper(true); }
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

// One test per film and choice: each converts a whole film and reads it
// three ways, so that a table of them stays far within a test's time limit.
class ConvertFilm : public Convert, public ::testing::WithParamInterface<FilmCase> {};

TEST_P(ConvertFilm, MatchesFfmpegsPackets) { check_film(GetParam()); }

namespace {

// The film and its query as a test name: letters and digits, the rest "_".
std::string film_case_name(const ::testing::TestParamInfo<FilmCase>& info) {
    std::string name = info.param.film + info.param.query;
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    MatroskaFilmsOfEveryCodec, ConvertFilm,
    ::testing::Values(FilmCase{"film.mkv", "avc1.64001e", "a:0", "mp4a.40.2"},
                      FilmCase{"film.mkv", "avc1.64001e", "a:1", "ac-3", "&a=1"},
                      FilmCase{"hevc.mkv", "hvc1.", "a:0", "mp4a.40.2"},
                      FilmCase{"noaudio.mkv", "avc1.", "", ""},
                      FilmCase{"mkv-codecs.mkv", "hvc1.", "a:0", "ec-3"},  // E-AC-3; Opus and FLAC are not offered
                      FilmCase{"mkv-codecs.mkv", "hvc1.", "a:3", "mp4a.6B", "&snd=mp3"}),
    film_case_name);

INSTANTIATE_TEST_SUITE_P(
    MatroskaLacingAndLayouts, ConvertFilm,
    ::testing::Values(FilmCase{"mkv-laced.mkv", "avc1.", "a:0", "mp4a.40.2"},          // AAC laced
                      FilmCase{"mkv-laced.mkv", "avc1.", "a:1", "ac-3", "&a=1"},       // AC-3 in fixed-size lacing
                      FilmCase{"mkv-laced.mkv", "avc1.", "a:2", "mp4a.6B", "&a=2"},    // MP3 laced
                      FilmCase{"mkv-xiph.mkv", "avc1.", "a:2", "mp4a.6B", "&a=2"},
                      FilmCase{"mkv-ebml.mkv", "avc1.", "a:1", "ac-3", "&a=1"},        // no Cues, 0.1 ms ticks
                      FilmCase{"mkv-live.mkv", "avc1.", "a:0", "mp4a.40.2"},           // Clusters of unknown size
                      FilmCase{"mkv-stripped.mkv", "avc1.", "a:2", "mp4a.6B", "&a=2"},  // header stripping
                      FilmCase{"mkv-zlib.mkv", "avc1.", "a:2", "mp4a.6B", "&a=1"}),    // the zlib AC-3 is not a candidate
    film_case_name);

INSTANTIATE_TEST_SUITE_P(
    Mp4Films, ConvertFilm,
    ::testing::Values(FilmCase{"film.mp4", "avc1.64001e", "a:0", "mp4a.40.2", "", false},
                      FilmCase{"mp4-faststart.m4v", "avc1.", "a:0", "mp4a.40.2", "", false},  // moov first, B-frames
                      FilmCase{"mp4-emptyedit.mp4", "avc1.", "a:0", "mp4a.40.2", "", false},  // edit lists
                      FilmCase{"mp4-negcts.mp4", "avc1.", "a:0", "mp4a.40.2", "", false},  // negative composition offsets
                      FilmCase{"mp4-codecs.mp4", "hvc1.", "a:0", "ec-3", "", false},
                      FilmCase{"mp4-avc3.mp4", "avc", "a:0", "ac-3", "", false},
                      FilmCase{"mp4-film.mov", "avc1.", "a:0", "mp4a.40.2", "", false},
                      FilmCase{"mp4-pcm.mov", "avc1.", "a:1", "mp4a.40.2", "", false},  // PCM is not offered
                      FilmCase{"mp4-co64.mp4", "avc1.", "a:0", "mp4a.40.2", "", false}),  // moov last
    film_case_name);

namespace {

std::string box_types(const std::string& body) {
    std::string out;
    for (std::size_t p = 0; p + 8 <= body.size();) {
        auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(body[p + i])); };
        const std::size_t size = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        if (size < 8) break;
        out += (out.empty() ? "" : " ") + body.substr(p + 4, 4);
        p += size;
    }
    return out;
}

// The first key frame at or after `t`: where a stream limited to `t` stops.
std::size_t key_from(const std::vector<Packet>& video, double t) {
    for (std::size_t i = 0; i < video.size(); ++i)
        if (video[i].key && video[i].pts >= t - 1e-6) return i;
    return video.size();
}

// The source packet a stream started at `t` must begin with: the last key
// frame at or before it.
std::size_t key_before(const std::vector<Packet>& video, double t) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < video.size(); ++i)
        if (video[i].key && video[i].pts <= t + 1e-6) found = i;
    return found;
}

}  // namespace

TEST_F(Convert, StartTimeGivesTheKeyFrameAtOrBeforeIt) {
    struct Case {
        std::string film;
        double t;
    };
    // film.mkv: cues; film.mp4: the sample index; convert-nocues.mkv: no
    // cues, so the Cluster is found by bisecting the file.
    for (const auto& c : std::vector<Case>{{"film.mkv", 5}, {"film.mp4", 9.5}, {"convert-nocues.mkv", 31}}) {
        SCOPED_TRACE(c.film);
        auto r = get(target(c.film, "&t=" + std::to_string(c.t)));
        ASSERT_EQ(r.status, 200) << r.body;
        const auto out = save(r.body, "start.mp4");
        const auto src = packets(films::film(c.film), "v:0");
        const auto got = packets(out, "v:0");
        const std::size_t first = key_before(src, c.t);
        ASSERT_GT(first, 0u);
        ASSERT_EQ(got.size(), src.size() - first);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].md5, src[first + i].md5) << i;
        if (c.film.ends_with(".mkv")) {
            // Source times: the stream starts where the film's own clock says.
            const Reading m = read_with_mp4box(out);
            EXPECT_NEAR(m.samples.at(1).front().pts, src[first].pts, 1e-4);
        }
        EXPECT_EQ(decode_errors(out), "");
    }
    // Without cues, nothing before the start was sent, and the start was
    // found without reading the film from its beginning.
    const auto film_size = std::filesystem::file_size(films::film("convert-nocues.mkv"));
    EXPECT_LT(get(target("convert-nocues.mkv", "&t=31")).body.size(), film_size / 3);
    EXPECT_NE(log().find("convert-nocues.mkv from 31 s, avc1.64001e,mp4a.40.2, ready in "), std::string::npos);
}

// FFmpeg's time text ("12.345000", six decimals at most) in microseconds,
// read digit by digit.
std::int64_t micros(const std::string& text) {
    std::int64_t whole = 0, frac = 0;
    int digits = 0;
    bool after_point = false;
    for (char c : text) {
        if (c == '.') {
            after_point = true;
        } else if (!after_point) {
            whole = whole * 10 + (c - '0');
        } else if (digits < 6) {
            frac = frac * 10 + (c - '0');
            ++digits;
        }
    }
    while (digits++ < 6) frac *= 10;
    return whole * 1'000'000 + frac;
}

// A cue time as WebVTT writes it, rounded to the nearest millisecond.
std::string cue_time(std::int64_t us) {
    const std::int64_t ms = (us + 500) / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
                  static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return buf;
}

// The cues a subtitle stream of a film should give, from FFmpeg's packet
// times (starts and lengths) and the texts the films were made with.
std::string expected_cues(const std::string& film, const std::string& stream, const std::vector<std::string>& texts,
                          double from = 0) {
    auto probe = media_tools::run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                                       "packet=pts_time,duration_time,size", "-of", "csv=p=0",
                                                       films::film(film).string()});
    std::string out;
    std::size_t i = 0;
    for (const auto& line : split(probe.out, '\n')) {
        auto f = split(line, ',');
        // MP4 timed text fills the gaps between cues with empty samples.
        if (f.size() < 3 || i >= texts.size() || std::stoi(f[2]) <= 2) continue;
        const std::int64_t start = micros(f[0]);
        if (start >= static_cast<std::int64_t>(from * 1e6))
            out += cue_time(start) + " --> " + cue_time(start + micros(f[1])) + "\n" + texts[i] + "\n\n";
        ++i;
    }
    EXPECT_EQ(i, texts.size()) << film << " " << stream;
    return out;
}

TEST_F(Convert, SubtitleTrackFillsTheSideFile) {
    struct Case {
        std::string film, query, cues;
    };
    const std::vector<std::string> english = {"First cue in English", "Second cue in English", "Third cue in English",
                                              "Fourth cue in English"};
    const std::vector<Case> cases = {
        {"film.mkv", "&s=0", expected_cues("film.mkv", "s:0", english)},
        // ASS: the dialogue text only.
        {"film.mkv", "&s=1", expected_cues("film.mkv", "s:1", {"Premier sous-titre", "Deuxi\xC3\xA8me sous-titre"})},
        {"film.mp4", "&s=0", expected_cues("film.mp4", "s:0", english)},  // MP4 timed text
        // From 8 s: the Cluster of the key frame at 8 s on.
        {"film.mkv", "&s=0&t=8", expected_cues("film.mkv", "s:0", english, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.film + c.query);
        ASSERT_FALSE(c.cues.empty());
        auto r = get(target(c.film, c.query));
        ASSERT_EQ(r.status, 200) << r.body;
        const auto id = r.header("X-Session").value_or("");
        auto subs = testutil::http_get(port, subs_route + "?id=" + id + "&from=0", host);
        ASSERT_EQ(subs.status, 200);
        EXPECT_EQ(subs.body, "WEBVTT\n\n" + c.cues);
        EXPECT_EQ(subs.header("X-Next"), std::to_string(subs.body.size()));
    }
    // A subtitle index past the tracks: no side file, no failure.
    auto r = get(target("film.mkv", "&s=7"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(testutil::http_get(port, subs_route + "?id=" + r.header("X-Session").value_or("") + "&from=0", host).status,
              404);
}

TEST_F(Convert, TrackListAndAudioChoice) {
    auto r = get(target("film.mkv", "&a=1&s=1"));
    ASSERT_EQ(r.status, 200);
    auto tracks = platform::url::form_decode("x=" + r.header("X-Tracks").value_or(""));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].second,
              "{\"audio\":[{\"lang\":\"eng\",\"codec\":\"aac\",\"layout\":\"stereo\",\"default\":true,\"title\":\"\"},"
              "{\"lang\":\"fra\",\"codec\":\"ac3\",\"layout\":\"5.1\",\"default\":false,\"title\":\"Fran\xC3\xA7"
              "ais 5.1\"}],\"subs\":[{\"lang\":\"eng\",\"codec\":\"subrip\",\"text\":true,\"forced\":false,"
              "\"default\":false,\"title\":\"\"},{\"lang\":\"fra\",\"codec\":\"ass\",\"text\":true,\"forced\":true,"
              "\"default\":false,\"title\":\"\"}]}");
    EXPECT_EQ(r.header("X-Codecs"), "avc1.64001e,ac-3");
    auto duration = media_tools::run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                                          "csv=p=0", films::film("film.mkv").string()});
    EXPECT_EQ(r.header("X-Duration"), trim(duration.out.substr(0, duration.out.find('.') + 4)));
    // The page that plays no AC-3 is offered the AAC track only, whatever it asks.
    r = get(target("film.mkv", "&a=1&snd=aac"));
    EXPECT_EQ(r.header("X-Codecs"), "avc1.64001e,mp4a.40.2");
}

TEST_F(Convert, LimitedAnswerParksAndNextContinuesWhereItStopped) {
    auto& registry = server::parked_sessions();
    std::atomic<server::ParkedInstant> now{server::ParkedInstant{} + 1000s};
    registry.lock()->now = [&] { return now.load(); };
    const auto whole = packets(films::film("film.mkv"), "v:0");

    auto first = get(target("film.mkv", "&d=5"));
    ASSERT_EQ(first.status, 200);
    const auto id = first.header("X-Session").value_or("");
    const auto a = packets(save(first.body, "a.mp4"), "v:0");
    // Key frames every 2 s: the answer stops at the first one at or after 5 s.
    ASSERT_EQ(a.size(), key_from(whole, 5));

    // 89 s later: continued from the key frame where it stopped, with the
    // initialisation segment again and the next fragment numbers.
    now = now.load() + 89s;
    auto second = get(target("film.mkv", "&next=" + id + "&d=4"));
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.header("X-Session"), id);
    EXPECT_EQ(box_types(second.body).substr(0, 19), "ftyp moov moof mdat");
    const auto out2 = save(second.body, "b.mp4");
    const auto b = packets(out2, "v:0");
    ASSERT_EQ(b.size(), key_from(whole, 9) - a.size());  // 4 s further
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i].md5, whole[a.size() + i].md5);
    const auto m1 = read_with_mp4box(save(first.body, "a.mp4"));
    const auto m2 = read_with_mp4box(out2);
    EXPECT_EQ(m2.sequences.front(), m1.sequences.back() + 1);
    EXPECT_GT(m2.samples.at(1).front().dts, m1.samples.at(1).back().dts);
    EXPECT_NEAR(m2.samples.at(2).front().dts, m1.samples.at(2).back().dts + 1024.0 / 48000, 1e-9);  // no gap
    EXPECT_EQ(decode_errors(out2), "");
    // A resumed answer writes no log line.
    EXPECT_EQ(log().find("from 0 s", log().find("from 0 s") + 1), std::string::npos);

    // Without d it runs to the end, and is not parked again.
    auto third = get(target("film.mkv", "&next=" + id));
    ASSERT_EQ(third.status, 200);
    EXPECT_EQ(packets(save(third.body, "c.mp4"), "v:0").size(), whole.size() - key_from(whole, 9));
    auto fourth = get(target("film.mkv", "&next=" + id + "&t=12"));
    ASSERT_EQ(fourth.status, 200);
    EXPECT_NE(fourth.header("X-Session"), id);
    EXPECT_EQ(packets(save(fourth.body, "d.mp4"), "v:0").size(), whole.size() - key_before(whole, 12));

    // 90 s after parking it is gone: a new conversion from t.
    auto parked = get(target("film.mkv", "&d=3"));
    now = now.load() + 90s;
    auto late = get(target("film.mkv", "&next=" + parked.header("X-Session").value_or("") + "&t=12"));
    EXPECT_NE(late.header("X-Session"), parked.header("X-Session"));
    EXPECT_EQ(packets(save(late.body, "e.mp4"), "v:0").size(), whole.size() - key_before(whole, 12));

    // Another url, a new stream elsewhere or the proxy forwarding a film
    // address: the parked session is dropped.
    struct Drop {
        std::string what;
        std::function<void(const std::string&)> act;  // given the parked session's id
        std::string next_url;
    };
    const std::vector<Drop> drops = {
        {"other url", [](const std::string&) {}, "film.mp4"},
        {"new stream", [&](const std::string&) { get(target("noaudio.mkv")); }, "film.mkv"},
        {"proxy", [&](const std::string&) {
             testutil::http_get(port, proxy_prefix + "?url=" + enc(provider->movie("film.avi")), host);
         }, "film.mkv"},
    };
    for (const auto& d : drops) {
        SCOPED_TRACE(d.what);
        auto p = get(target("film.mkv", "&d=3"));
        const auto pid = p.header("X-Session").value_or("");
        d.act(pid);
        auto n = get(target(d.next_url, "&next=" + pid));
        ASSERT_EQ(n.status, 200);
        EXPECT_NE(n.header("X-Session"), pid);
        EXPECT_FALSE(server::take_parked(pid));
    }
    registry.lock()->now = [] { return std::chrono::steady_clock::now(); };
}

namespace {

struct RefusalCase {
    std::string name;
    std::string film;
    int status;
    std::string body, detail;
    bool refused_by_name = false;  // the provider is never asked
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.film; }

}  // namespace

// Each refusal on a helper of its own. A refusal of the stream (458) starts
// the process gate's 20 s slow-down, which would hold up whatever asks after
// it: each case starts without one and leaves none behind.
class ConvertRefusal : public Convert, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void SetUp() override {
        calm_gate();
        Convert::SetUp();
    }
    void TearDown() override {
        Convert::TearDown();
        calm_gate();
    }
    static void calm_gate() {
        auto l = gate::process_gate().lock();
        l->reserved.clear();
        l->slow_until.reset();
    }
};

TEST_P(ConvertRefusal, Answers415WithTheSentence) {
    const auto& c = GetParam();
    const std::string more = c.film.starts_with("mkv-codecs") ? "&snd=aac" : "";
    auto r = get(remux_route + "?url=" + enc(provider->url("/movie/u/p/" + c.film)) + more);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    if (!c.detail.empty()) {
        EXPECT_NE(log().find(c.detail), std::string::npos) << log();
    }
    if (c.refused_by_name) {
        EXPECT_EQ(provider_requests(c.film), "[]");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ConvertRefusal,
    ::testing::Values(
        RefusalCase{"Status403", "film.mkv?status=403", 415,
                    "Your provider doesn't have this video available right now (error 403). Try another version of "
                    "it, or try again later.",
                    "status code 403"},
        RefusalCase{"Status404", "film.mkv?status=404", 415, "This video could not be converted.", "status code 404"},
        RefusalCase{"Avi", "film.avi", 415, "This video can't be converted on this device.", "", true},
        RefusalCase{"Flv", "film.flv", 415, "This video can't be converted on this device.", ""},
        RefusalCase{"FragmentedMp4", "mp4-frag.mp4", 415, "This video could not be converted.",
                    "refused: fragmented MP4"},
        RefusalCase{"NoVideo", "convert-novideo.mkv", 415, "This video has no picture.", "refused: no video track"},
        RefusalCase{"NoSoundItPlays", "mkv-codecs.mkv?x=1", 415,
                    "This film's sound (Dolby Digital) can't play on this device.",
                    "refused: sound A_EAC3, A_OPUS, A_FLAC, A_MPEG/L3"},
        RefusalCase{"Status458", "film.mkv?status=458", 415,
                    "Your provider refused this video (error 458). It may allow one stream at a time, or be blocking "
                    "requests for a few minutes: try again later.",
                    "status code 458"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(Convert, AnAddressItCannotTakeIsABadRequest) {
    EXPECT_EQ(get(remux_route + "?url=HTTP%3A%2F%2F127.0.0.1%2Ff.mkv").status, 400);
}

TEST_F(Convert, ClientLeavingStopsTheProviderTransfer) {
    // The provider sends 3 MB of the 5 MB film, then waits 20 s before the
    // rest: only a helper that lets go of it ends that transfer sooner.
    const std::string film = "convert-nocues.mkv";
    const int fd = testutil::connect_loopback(port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string req = "GET " + target(film + "?stall=3000000&stallms=20000") + " HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[4096];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);  // the answer has started
    std::this_thread::sleep_for(300ms);
    ::close(fd);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(testutil::eventually(
        [&] {
            auto requests = json::parse(provider_requests(film)).as_array();
            for (const auto& e : requests)
                if (!e.at("done").as_bool()) return false;
            return !requests.empty();
        },
        15s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(Convert, HalfClosedClientGetsTheWholeFilmAndHeadOnlyTheHeaders) {
    // Once the answer has begun, the request stream ended is no client
    // gone: the whole film, complete with its final chunk (also when the
    // provider waited 1 s before its first byte).
    const auto whole = packets(films::film("film.mkv"), "v:0");
    for (const std::string query : {"", "?delay=1000"}) {
        SCOPED_TRACE(query);
        const std::string data = testutil::half_closed_exchange(
            port, "GET " + target("film.mkv" + query) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        ASSERT_TRUE(data.ends_with("\r\n0\r\n\r\n")) << data.substr(0, 200);
        auto r = testutil::parse_response(data);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(packets(save(r->body, "half.mp4"), "v:0").size(), whole.size());
    }

    // HEAD: the headers, and nothing more is fetched (the provider sends
    // 3 MB, then waits 20 s: a helper that went on reading would hold the
    // answer and the provider's transfer that long); a limited one is not
    // parked either.
    const std::string film = "convert-nocues.mkv";
    const auto started = std::chrono::steady_clock::now();
    const int fd = testutil::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string req = "HEAD " + target(film + "?stall=3000000&stallms=20000", "&d=1") + " HTTP/1.1\r\nHost: " +
                            host + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string data;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The head alone (its chunked framing announced, no chunk sent).
    ASSERT_EQ(data.find("\r\n\r\n") + 4, data.size()) << data;
    auto head = testutil::parse_response(data + "0\r\n\r\n");
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    EXPECT_EQ(head->header("X-Codecs"), "avc1.64001e,mp4a.40.2");
    EXPECT_FALSE(server::take_parked(head->header("X-Session").value_or("")));
    EXPECT_TRUE(testutil::eventually(
        [&] {
            auto requests = json::parse(provider_requests(film)).as_array();
            for (const auto& e : requests)
                if (!e.at("done").as_bool()) return false;
            return !requests.empty();
        },
        10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ConvertStart, FilmWithoutCuesIsEnteredByEstimateAndRemembersItsClusters) {
    ASSERT_EQ(films::ensure({"convert-nocues.mkv"}), "");
    convert::forget_clusters();
    auto bytes = media_tools::read_file(films::film("convert-nocues.mkv"));
    const std::string film(bytes.begin(), bytes.end());
    convert::PrepareOptions options;
    options.side_files = false;
    // Each request opens the film (its header); the Cluster for the time
    // is then found by a probe at the place Duration and size suggest, and
    // the frames are read on over the probe's own connection. A later
    // request of the same film starts from a Cluster it has learned when
    // that is near enough to read on from.
    struct Step {
        double t;
        std::size_t most_opens;
    };
    for (const auto& step : std::vector<Step>{{31, 2}, {20, 2}, {32, 2}, {5, 2}}) {
        SCOPED_TRACE(step.t);
        auto source = std::make_shared<testutil::MemorySource>(film);
        convert::ConvertParams params;
        params.t = step.t;
        auto prepared = convert::prepare_conversion(source, "http://127.0.0.1/f.mkv", params, options);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<convert::ConvertSession>>(prepared));
        EXPECT_LE(source->opens.size(), step.most_opens);
        EXPECT_LT(source->bytes_read, film.size() / 3) << source->opens.size() << " opens";
        auto& session = *std::get<std::unique_ptr<convert::ConvertSession>>(prepared);
        ASSERT_FALSE(session.pending_video.empty() && !session.stashed_frame);
    }
    convert::forget_clusters();
}

// `film` with the value of its Duration (a float of 4 or 8 bytes in Info)
// multiplied by `factor`: a film whose Duration is wrong.
std::string with_duration_times(std::string film, double factor) {
    const auto at = film.find("\x44\x89");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return film;
    const std::size_t size = static_cast<unsigned char>(film[at + 2]) & 0x7F;  // one-byte size
    auto* bytes = reinterpret_cast<unsigned char*>(film.data() + at + 3);
    if (size == 8) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
        double value;
        std::memcpy(&value, &bits, 8);
        value *= factor;
        std::memcpy(&bits, &value, 8);
        for (int i = 7; i >= 0; --i, bits >>= 8) bytes[i] = static_cast<unsigned char>(bits);
    } else {
        EXPECT_EQ(size, 4u);
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | bytes[i];
        float value;
        std::memcpy(&value, &bits, 4);
        value = static_cast<float>(value * factor);
        std::memcpy(&bits, &value, 4);
        for (int i = 3; i >= 0; --i, bits >>= 8) bytes[i] = static_cast<unsigned char>(bits);
    }
    return film;
}

TEST(ConvertStart, AStartWithoutCuesIsBoundedAndEndsWithAClearMessage) {
    // convert-nocues.mkv (40 s, key frames 2 s apart) entered at 31 s.
    ASSERT_EQ(films::ensure({"convert-nocues.mkv"}), "");
    auto bytes = media_tools::read_file(films::film("convert-nocues.mkv"));
    const std::string film(bytes.begin(), bytes.end());
    const convert::StartBounds usual;
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::uint64_t> cut;  // every connection ends after this many bytes
        convert::StartBounds bounds;
        bool may_start;  // else it must end with the message
    };
    const std::vector<Case> cases = {
        // A wrong Duration misleads the estimates: the start gets there or
        // gives up, within its requests either way.
        {"Duration ten times too long", with_duration_times(film, 10), {}, usual, true},
        {"Duration a tenth", with_duration_times(film, 0.1), {}, usual, true},
        // Too far to read on within the bytes allowed.
        {"Duration ten times too long, few bytes", with_duration_times(film, 10), {}, {8, 256 * 1024, 20s}, false},
        // A provider that drops every connection after 16 KiB: each retry
        // is a request, and they run out long before 31 s.
        {"connections cut", film, 16 * 1024, usual, false},
        // The time is up at once: only the film's header was asked for.
        {"no time", film, {}, {8, usual.bytes, 0ms}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        convert::forget_clusters();
        auto source = std::make_shared<testutil::MemorySource>(c.file);
        if (c.cut) source->plan = [&](std::size_t) { return testutil::MemorySource::Plan::cut(*c.cut); };
        convert::ConvertParams params;
        params.t = 31;
        convert::PrepareOptions options;
        options.side_files = false;
        options.sleep = [](std::chrono::milliseconds) {};
        options.without_cues = c.bounds;
        auto prepared = convert::prepare_conversion(source, "http://127.0.0.1/wrong.mkv", params, options);
        // The header's request, then the start's own.
        EXPECT_LE(source->opens.size(), 1 + c.bounds.requests);
        if (auto* refused = std::get_if<convert::ConvertError>(&prepared)) {
            EXPECT_EQ(refused->message, "This film has no index, so it can't start part-way. Play it from the beginning.");
            EXPECT_EQ(refused->detail, convert::kNoStartHere);
        } else {
            EXPECT_TRUE(c.may_start) << "started where it should have given up";
        }
        if (std::string(c.name) == "no time") EXPECT_EQ(source->opens.size(), 1u);
    }
    convert::forget_clusters();
}

TEST(ConvertStart, FilmWithoutCuesKeepsTheSubtitleStillShownAtTheStart) {
    // film.mkv without its cues: the second English cue runs from 5.021 s
    // to 7.521 s, the key frames are 2 s apart (4.021, 6.021, ...). Entered
    // at 7 s, from the key frame at 6.021 s, that cue is still on screen.
    ASSERT_EQ(films::ensure({"film.mkv"}), "");
    testutil::TempDir dir;
    const auto nocues = dir.path / "film-nocues.mkv";
    auto made = media_tools::run("/usr/bin/mkvmerge",
                                 {"-q", "-o", nocues.string(), "--no-cues", films::film("film.mkv").string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    auto bytes = media_tools::read_file(nocues);
    auto source = std::make_shared<testutil::MemorySource>(std::string(bytes.begin(), bytes.end()));
    testutil::ScopedEnv tmp_env("TMPDIR", dir.path.string());
    convert::ConvertParams params;
    params.t = 7;
    params.s = 0;
    auto prepared = convert::prepare_conversion(source, "http://127.0.0.1/nocues-subs.mkv", params, {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<convert::ConvertSession>>(prepared));
    auto& session = *std::get<std::unique_ptr<convert::ConvertSession>>(prepared);
    ASSERT_TRUE(session.subtitles);
    const std::string vtt = testutil::read_file(session.subtitles->path);
    EXPECT_TRUE(vtt.starts_with("WEBVTT\n\n00:00:05.021 --> 00:00:07.521\nSecond cue in English\n\n")) << vtt;
    EXPECT_EQ(vtt.find("First cue"), std::string::npos);
}

namespace small_film {

// A film of one video track (number 1, millisecond ticks) stated to last
// `duration_s`, with `body` after its header: Clusters, and what lies
// between them.
std::string film(double duration_s, const std::string& body) {
    using namespace ebml;
    const Bytes info = el(0x1549A966, uint_el(0x2AD7B1, 1'000'000) + float_el(0x4489, duration_s * 1000));
    const Bytes tracks = el(0x1654AE6B, el(0xAE, uint_el(0xD7, 1) + uint_el(0x83, 1) + el(0x86, "V_MPEG4/ISO/AVC")));
    return file(info + tracks + body);
}

// A Cluster at `ms` with key frames at its start and 2 s and 4 s later.
std::string cluster(std::uint64_t ms) {
    using namespace ebml;
    Bytes blocks;
    for (std::int16_t at : {0, 2000, 4000}) blocks += el(0xA3, block_body(1, at, 0x80, "picture"));
    return el(0x1F43B675, uint_el(0xE7, ms) + blocks);
}

struct Started {
    std::optional<std::int64_t> first_ms;  // the first frame's time, when it started
    std::string error;
    std::shared_ptr<testutil::MemorySource> source;
};

// The frames of `file` from `ms` on, as a start without cues finds them.
Started start(const std::string& file, std::int64_t ms, const convert::StartBounds& bounds) {
    Started out{std::nullopt, "", std::make_shared<testutil::MemorySource>(file)};
    out.source->piece = 16 * 1024;
    auto header = mkv::open_mkv(out.source);
    if (!header.ok()) {
        out.error = header.error().message;
        return out;
    }
    convert::PrerollTracks tracks;
    tracks.video = 1;
    auto frames = convert::frames_without_cues(std::move(*header), "http://127.0.0.1/small.mkv", ms, {1}, tracks,
                                               bounds);
    if (!frames.ok()) {
        out.error = frames.error().message;
        return out;
    }
    auto first = (*frames)->next_frame();
    if (first.ok() && *first) out.first_ms = (**first).timestamp;
    return out;
}

}  // namespace small_film

TEST(ConvertStart, ALargeElementOnTheWayIsPassedWithOneOfTheStartsRequests) {
    // 600 kB of Void between the Clusters at 0 s and 6 s, entered at 5 s:
    // the frames are read on from the first Cluster, and the Void, larger
    // than the bytes the start may still read, is passed by a new request
    // (never read through) that counts against the start's requests.
    const std::string gap = ebml::el(0xEC, std::string(600 * 1024, '\0'));
    const std::string file = small_film::film(10, small_film::cluster(0) + gap + small_film::cluster(6000));
    struct Case {
        const char* name;
        convert::StartBounds bounds;
        bool starts;
        std::size_t opens;  // the header's, then the start's own
        bool reads_the_void;
    };
    const Case cases[] = {
        {"the Void larger than the bytes left", {8, 64 * 1024, 20s}, true, 2, false},
        {"the Void within the bytes left", {8, 1024 * 1024, 20s}, true, 1, true},
        {"no request left to pass it", {0, 64 * 1024, 20s}, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        convert::forget_clusters();
        auto s = small_film::start(file, 5000, c.bounds);
        if (c.starts) {
            EXPECT_EQ(s.first_ms, 4000) << s.error;
        } else {
            EXPECT_EQ(s.error, convert::kNoStartHere);
        }
        EXPECT_EQ(s.source->opens.size(), c.opens);
        EXPECT_EQ(s.source->bytes_read >= gap.size(), c.reads_the_void) << s.source->bytes_read;
    }
    convert::forget_clusters();
}

TEST(ConvertStart, AStartFarFromTheTimeAskedIsRefused) {
    // Clusters 1,000 s apart whose times run backwards (6,950 s first, 0 s
    // last): read from the first Cluster, the start would be at 6,950 s for
    // a time before it, and at the last Cluster's 4 s for one after it.
    // The same Clusters in order start where asked.
    std::string backwards, forwards;
    for (int i = 0; i < 8; ++i) {
        backwards += small_film::cluster(static_cast<std::uint64_t>(std::max(6'950'000 - i * 1'000'000, 0)));
        forwards += small_film::cluster(static_cast<std::uint64_t>(i) * 1'000'000);
    }
    struct Case {
        const char* name;
        std::string file;
        std::int64_t ms;
        std::optional<std::int64_t> first_ms;  // none: refused
    };
    const Case cases[] = {
        {"backwards, 1,000 s", small_film::film(7000, backwards), 1'000'000, std::nullopt},
        {"backwards, 5,000 s", small_film::film(7000, backwards), 5'000'000, std::nullopt},
        {"backwards, 6,960 s", small_film::film(7000, backwards), 6'960'000, std::nullopt},
        {"in order, 3,003 s", small_film::film(7010, forwards), 3'003'000, 3'002'000},
        {"in order, 30 s after the last key frame", small_film::film(7010, forwards), 7'034'000, 7'004'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        convert::forget_clusters();
        auto s = small_film::start(c.file, c.ms, {});
        EXPECT_EQ(s.first_ms, c.first_ms);
        if (!c.first_ms) {
            EXPECT_EQ(s.error, convert::kNoStartHere);
        }
    }
    convert::forget_clusters();
}

TEST_F(Convert, ASeekIntoAFilmWithAWrongDurationAsksTheProviderFewTimes) {
    // convert-nocues.mkv with its Duration ten times too long and a tenth:
    // a seek plays from the key frame at or before its time, or is refused
    // with the sentence the page shows; either way within the start's
    // requests (the header's, then the start's own), through the real
    // helper and test provider.
    auto bytes = media_tools::read_file(films::film("convert-nocues.mkv"));
    const std::string film(bytes.begin(), bytes.end());
    for (double factor : {10.0, 0.1}) {
        SCOPED_TRACE(factor);
        convert::forget_clusters();
        const std::string name = factor > 1 ? "test-duration-long.mkv" : "test-duration-short.mkv";
        {
            // Written whole under another name first: other tests may serve the folder.
            const auto part = films::film(name + ".part" + std::to_string(::getpid()));
            std::ofstream(part, std::ios::binary) << with_duration_times(film, factor);
            std::filesystem::rename(part, films::film(name));
        }
        ASSERT_EQ(testutil::http_get(provider->port, "/__requests/clear", "127.0.0.1").status, 200);
        auto r = get(target(name, "&t=31"));
        if (r.status == 415) {
            EXPECT_EQ(r.body, "This film has no index, so it can't start part-way. Play it from the beginning.");
        } else {
            ASSERT_EQ(r.status, 200) << r.body;
            const auto src = packets(films::film("convert-nocues.mkv"), "v:0");
            const auto got = packets(save(r.body, "seek.mp4"), "v:0");
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front().md5, src[key_before(src, 31)].md5);
        }
        EXPECT_LE(json::parse(provider_requests(name)).as_array().size(), 1 + convert::StartBounds{}.requests);
    }
    convert::forget_clusters();
}

TEST_F(Convert, ASeekWithoutCuesWaitsOutABusyPacingGate) {
    // convert-sparse-nocues.mkv (key frames 20 s apart) entered at 31 s
    // while other streams' starts of the last minute fill the pacing gate:
    // each of the seek's provider requests waits the gate's 8 s, longer in
    // all than the start's own 20 s. Those waits are not the film's fault:
    // the seek plays from the key frame at 20 s.
    const std::string film = "convert-sparse-nocues.mkv";
    const double t = 31;
    convert::forget_clusters();
    struct GateFilled {
        GateFilled() { reset(gate::kStartsPerWindow); }
        ~GateFilled() { reset(0); }
        void reset(std::size_t starts) {
            auto l = gate::process_gate().lock();
            l->reserved.assign(starts, gate::Clock::now());
            l->slow_until.reset();
        }
    } filled;
    ASSERT_EQ(testutil::http_get(provider->port, "/__requests/clear", "127.0.0.1").status, 200);
    // The gate's waits (up to 8 s for each of the start's requests) come on
    // top of the conversion's own time.
    const std::string ask = "GET " + target(film, "&t=" + std::to_string(t)) + " HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: close\r\n\r\n";
    auto r = testutil::raw_exchange(port, ask, 240s);
    std::size_t waits = 0;
    for (std::size_t at = 0; (at = log().find("waits 8000 ms for its turn", at)) != std::string::npos; ++at) ++waits;
    EXPECT_GE(waits, 4u) << "the gate was not busy enough to prove anything: " << log();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_LE(json::parse(provider_requests(film)).as_array().size(), 1 + convert::StartBounds{}.requests);
    const auto src = packets(films::film(film), "v:0");
    const auto got = packets(save(r.body, "seek.mp4"), "v:0");
    const std::size_t first = key_before(src, t);
    ASSERT_EQ(got.size(), src.size() - first);
    EXPECT_EQ(got.front().md5, src[first].md5);
    convert::forget_clusters();
}

TEST_F(Convert, SeeksIntoAFilmWithoutCuesStartFewProviderRequests) {
    // Six seeks within a minute, through the helper's real pacing gate:
    // each one asks the provider a few times only, and starts at the key
    // frame at or before its time.
    const std::string film = "convert-nocues.mkv";
    const auto src = packets(films::film(film), "v:0");
    std::vector<std::size_t> starts;
    for (double t : {31.0, 12.0, 25.0, 7.0, 38.0, 18.5}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(testutil::http_get(provider->port, "/__requests/clear", "127.0.0.1").status, 200);
        auto r = get(target(film, "&t=" + std::to_string(t)));
        ASSERT_EQ(r.status, 200) << r.body;
        starts.push_back(json::parse(provider_requests(film)).as_array().size());
        const auto got = packets(save(r.body, "seek.mp4"), "v:0");
        const std::size_t first = key_before(src, t);
        ASSERT_EQ(got.size(), src.size() - first);
        EXPECT_EQ(got.front().md5, src[first].md5);
    }
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_LE(starts[i], 4u) << "seek " << i;
    EXPECT_LE(starts[0], 4u);
}

namespace {

// The pacing gate without the slow-down that a provider's refusal starts,
// from its creation and again once it ends: a case's refusal holds up
// neither the next case nor the next test.
struct UnslowedGate {
    UnslowedGate() { reset(); }
    ~UnslowedGate() { reset(); }
    static void reset() {
        auto l = gate::process_gate().lock();
        l->reserved.clear();
        l->slow_until.reset();
    }
};

std::string provider_refused(int status) {
    return "Your provider refused this video (error " + std::to_string(status) +
           "). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.";
}

// What the page was told: a refusal's sentence; of any other answer its
// status and type only (a film's bytes say nothing here).
std::string told(const testutil::RawResponse& r) {
    if (r.header("Content-Type") == "text/plain; charset=UTF-8") return r.body;
    return "an answer " + std::to_string(r.status) + " of " + r.header("Content-Type").value_or("no type");
}

}  // namespace

TEST_F(Convert, RefusedReadsAfterTheOpenAreToldWithTheProvidersStatus) {
    // film.mkv: the header at its start, the cues at its end, and the
    // Cluster for 10 s in between. Each case's film opens, and a later read
    // of it (the cues, the Cluster, or a read on while the first output is
    // made) is refused: the page is told the refusal, with the provider's
    // status, as for a refused open, and nothing more is asked of the film.
    struct Case {
        std::string what, path, query, body;
    };
    const std::string not_available =
        "Your provider doesn't have this video available right now (error 403). Try another version of it, or try "
        "again later.";
    const std::vector<Case> cases = {
        // The account's one connection, freed by the provider 7 s after its
        // end (the header's, ended by the cues' request): the cues' request
        // is refused for longer than the helper waits for the slot.
        {"index read, slot freed 7 s late", "/movie/late7000/p/film.mkv", "&t=10&p=1",
         "Your provider refused this film (error 403). If your account allows one connection at a time, it may still "
         "count the last one: try again in a few seconds."},
        {"position read", "/movie/u/p/film.mkv?refuseafter=2&status=403", "&t=10", not_available},
        // The first answer broken off at 60 kB, and its resumption refused.
        {"read on for the first output", "/movie/u/p/film.mkv?drop=60000&refuseafter=1&status=403", "",
         not_available},
        {"position read, 458", "/movie/u/p/film.mkv?refuseafter=2&status=458", "&t=10", provider_refused(458)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UnslowedGate quiet;
        ASSERT_EQ(testutil::http_get(provider->port, "/__requests/clear", "127.0.0.1").status, 200);
        auto r = get(remux_route + "?url=" + enc(provider->url(c.path)) + c.query);
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(told(r), c.body);
        const auto path = c.path.substr(0, c.path.find('?'));
        const auto requests =
            json::parse(testutil::http_get(provider->port, "/__requests?path=" + path, "127.0.0.1").body).as_array();
        // The open was served, a later read refused; from then on the
        // provider was asked that read alone (again while the account's
        // slot was awaited), no other place of the film.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_LT(requests.front().at("status").as_int64(), 400);
        std::size_t refused = 0;
        while (refused < requests.size() && requests[refused].at("status").as_int64() < 400) ++refused;
        ASSERT_LT(refused, requests.size());
        for (std::size_t i = refused; i < requests.size(); ++i) {
            EXPECT_GE(requests[i].at("status").as_int64(), 400) << i;
            EXPECT_EQ(requests[i].at("range"), requests[refused].at("range")) << i;
        }
    }
}

TEST_F(Convert, ARefusalThatSaysWhenToComeBackIsPassedOnAtOnce) {
    // A 429 or 509 with Retry-After: 30, at the open or at a later read:
    // the provider is not asked again, and the page is told at once, as
    // FFmpeg's path tells it. Without Retry-After, a refused open is asked
    // once more.
    struct Case {
        std::string what, film, query;
        int status;
        std::size_t requests;  // all the film's requests, one of them the refused one
    };
    const std::vector<Case> cases = {
        {"open, 429", "film.mkv?status=429&retryafter=30", "", 429, 1},
        {"open, 509", "film.mkv?status=509&retryafter=30", "", 509, 1},
        {"index read, 509", "film.mkv?refuseafter=1&status=509&retryafter=30", "&t=10", 509, 2},
        {"position read, 429", "film.mkv?refuseafter=2&status=429&retryafter=30", "&t=10", 429, 3},
        {"open, 429 without Retry-After", "film.mkv?status=429", "", 429, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UnslowedGate quiet;
        ASSERT_EQ(testutil::http_get(provider->port, "/__requests/clear", "127.0.0.1").status, 200);
        auto r = get(target(c.film, c.query));
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(told(r), provider_refused(c.status));
        EXPECT_FALSE(r.header("Retry-After"));
        const auto requests = json::parse(provider_requests(c.film.substr(0, c.film.find('?')))).as_array();
        std::size_t refused = 0;
        for (const auto& e : requests) refused += e.at("status").as_int64() == c.status;
        EXPECT_EQ(requests.size(), c.requests);
        EXPECT_EQ(refused, c.requests == 2 && c.query.empty() ? 2u : 1u);
    }
}
