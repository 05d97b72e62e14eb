// The FFmpeg remuxer end to end: the real helper on a free port, the real
// test provider serving generated films, Debian's FFmpeg beside the test
// program (a build step links it there), ffprobe to read what came out.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "context.hpp"
#include "convert/protocol.hpp"
#include "ends.hpp"
#include "films.hpp"
#include "gate.hpp"
#include "helper_with_films.hpp"
#include "media_tools.hpp"
#include "platform/url.hpp"
#include "remux/remux.hpp"
#include "server/helper.hpp"
#include "convert/side_files.hpp"
#include "testutil.hpp"

using namespace std::chrono_literals;

namespace {

std::uint32_t be32(const std::string& d, std::size_t at) {
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(d[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

struct Box {
    std::string type;
    std::size_t start = 0, end = 0;
};

std::vector<Box> boxes(const std::string& d, std::size_t start, std::size_t end) {
    std::vector<Box> out;
    for (std::size_t p = start; p + 8 <= end;) {
        std::size_t size = be32(d, p);
        if (size < 8 || p + size > end) break;
        out.push_back({d.substr(p + 4, 4), p, p + size});
        p += size;
    }
    return out;
}

std::optional<Box> child(const std::string& d, const Box& parent, const std::string& type, std::size_t skip = 8) {
    for (const auto& b : boxes(d, parent.start + skip, parent.end))
        if (b.type == type) return b;
    return std::nullopt;
}

// Per track of the movie header: its handler ("vide", "soun") and timescale;
// the decode time of each track's first fragment and the presentation time
// of its first sample, as a media source places it (edit lists aside).
struct Timing {
    std::map<std::uint32_t, std::string> handler;
    std::map<std::uint32_t, std::uint32_t> timescale;
    std::map<std::uint32_t, double> first_time;  // seconds
    std::map<std::uint32_t, double> first_shown;  // seconds
    std::string sample_entry;                   // of the video track
};

// The composition offset of a track run's first sample (0 without one).
std::int64_t first_composition_offset(const std::string& d, const Box& trun) {
    const bool signed_offsets = d[trun.start + 8] == 1;
    const std::uint32_t flags = be32(d, trun.start + 8) & 0xFFFFFF;
    if (!(flags & 0x800) || be32(d, trun.start + 12) == 0) return 0;
    std::size_t at = trun.start + 16;
    if (flags & 0x1) at += 4;
    if (flags & 0x4) at += 4;
    for (std::uint32_t bit : {0x100u, 0x200u, 0x400u})
        if (flags & bit) at += 4;
    const std::uint32_t raw = be32(d, at);
    return signed_offsets ? std::int64_t(std::int32_t(raw)) : std::int64_t(raw);
}

Timing read_timing(const std::string& d) {
    Timing t;
    for (const auto& top : boxes(d, 0, d.size())) {
        if (top.type == "moov") {
            for (const auto& trak : boxes(d, top.start + 8, top.end)) {
                if (trak.type != "trak") continue;
                auto tkhd = child(d, trak, "tkhd");
                auto mdia = child(d, trak, "mdia");
                if (!tkhd || !mdia) continue;
                const bool v1 = d[tkhd->start + 8] == 1;
                const std::uint32_t id = be32(d, tkhd->start + (v1 ? 28 : 20));
                auto mdhd = child(d, *mdia, "mdhd");
                auto hdlr = child(d, *mdia, "hdlr");
                if (mdhd) t.timescale[id] = be32(d, mdhd->start + (d[mdhd->start + 8] == 1 ? 28 : 20));
                if (hdlr) t.handler[id] = d.substr(hdlr->start + 16, 4);
                if (t.handler[id] == "vide")
                    if (auto minf = child(d, *mdia, "minf"))
                        if (auto stbl = child(d, *minf, "stbl"))
                            if (auto stsd = child(d, *stbl, "stsd"))
                                if (auto entries = boxes(d, stsd->start + 16, stsd->end); !entries.empty())
                                    t.sample_entry = entries[0].type;
            }
        } else if (top.type == "moof") {
            for (const auto& traf : boxes(d, top.start + 8, top.end)) {
                auto tfhd = child(d, traf, "tfhd");
                auto tfdt = child(d, traf, "tfdt");
                if (!tfhd || !tfdt) continue;
                const std::uint32_t id = be32(d, tfhd->start + 12);
                if (t.first_time.count(id) || !t.timescale.count(id)) continue;
                const bool v1 = d[tfdt->start + 8] == 1;
                const double ticks = v1 ? double((std::uint64_t(be32(d, tfdt->start + 12)) << 32) | be32(d, tfdt->start + 16))
                                        : double(be32(d, tfdt->start + 12));
                t.first_time[id] = ticks / t.timescale[id];
                if (auto trun = child(d, traf, "trun"))
                    t.first_shown[id] = (ticks + double(first_composition_offset(d, *trun))) / t.timescale[id];
            }
        }
    }
    return t;
}

double first_time_of(const Timing& t, const std::string& handler, bool shown = false) {
    const auto& times = shown ? t.first_shown : t.first_time;
    for (const auto& [id, h] : t.handler)
        if (h == handler && times.count(id)) return times.at(id);
    return -1;
}

// ffprobe's view of a file: "codec_name=...|channels=...|language" per stream.
std::string probe(const std::filesystem::path& file) {
    auto c = platform::spawn_piped("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                       "stream=codec_type,codec_name,channels:stream_tags=language",
                                                       "-of", "compact=nokey=0", file.string()});
    if (!c) return "ffprobe did not start";
    std::string out, err;
    int rc = films::finish(*c, &out, &err);
    return rc == 0 ? out : "ffprobe failed: " + err;
}

using media_tools::ffmpeg_children;

// Whether a process has ended (gone, or a zombie nobody reaps).
bool ended(pid_t pid) {
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// The local and remote ports of a process's TCP connections.
std::vector<std::pair<int, int>> tcp_ports(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto link = std::filesystem::read_symlink(e.path(), ec).string();
        if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    std::vector<std::pair<int, int>> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(testutil::read_file(table));
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (!inodes.count(inode)) continue;
            auto port = [](const std::string& a) { return std::stoi(a.substr(a.rfind(':') + 1), nullptr, 16); };
            out.emplace_back(port(local), port(remote));
        }
    }
    return out;
}

class Remux : public HelperWithFilms {
protected:
    void SetUp() override {
        auto made = films::ensure();
        ASSERT_EQ(made, "");
        start_helper();
    }
    void TearDown() override {
        remux::set_executable_folder_for_tests(std::nullopt);
        // Every conversion of the test has ended: nothing may be left running.
        EXPECT_TRUE(testutil::eventually([] { return ffmpeg_children().empty(); }, 3s));
    }

    static std::string enc(const std::string& s) {
        std::string out;
        platform::url::form_encode_append(out, s);
        return out;
    }
    std::string target(const std::string& film, const std::string& more = "") const {
        return remux_route + "?url=" + enc(provider->movie(film)) + more;
    }
    std::string remux_of(const std::string& address) const { return remux_route + "?url=" + enc(address); }
    std::string proxy_of(const std::string& address) const { return proxy_prefix + "?url=" + enc(address); }
    // A conversion costs FFmpeg some seconds of processor time: on a busy
    // machine an answer may take well over the usual ten seconds.
    testutil::RawResponse get(const std::string& t) {
        return testutil::raw_exchange(port, "GET " + t + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                                      60s);
    }
    std::string log() const { return testutil::read_file(logs.path / "Quorvellan" / "Logs" / "app.log"); }
    std::filesystem::path save(const std::string& body, const std::string& name) const {
        auto p = tmp.path / name;
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    std::string provider_log(const std::string& path) const {
        auto r = testutil::http_get(provider->port, "/__requests?path=" + path, "127.0.0.1");
        return r.body;
    }
};

// A client that reads the answer at its own pace, with a small receive
// window so that FFmpeg soon waits for it.
struct SlowClient {
    int fd = -1;
    std::string data;
    SlowClient(std::uint16_t port, const std::string& target, const std::string& host,
               const std::string& method = "GET") {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        (void)::write(fd, req.data(), req.size());
    }
    ~SlowClient() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Leaves with a reset, as a page torn down does: a hang-up the helper
    // sees even while it writes nothing. (A plain close that it cannot tell
    // from a half-close is seen at its next write.)
    void hang_up() {
        if (fd < 0) return;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    // Reads up to `n` more bytes; false at the end.
    bool read_some(std::size_t n) {
        std::string buf(n, '\0');
        ssize_t got = ::recv(fd, buf.data(), n, 0);
        if (got <= 0) return false;
        data.append(buf.data(), static_cast<std::size_t>(got));
        return true;
    }
    bool read_head() {
        while (data.find("\r\n\r\n") == std::string::npos)
            if (!read_some(1024)) return false;
        return true;
    }
    // Reads until nothing came for `quiet`, or until the end (false) or
    // `limit` has passed.
    bool read_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) == 0) return true;
            if (!read_some(65536)) return false;
        }
        return true;
    }
    // The answer's status and headers.
    std::optional<testutil::RawResponse> head() const {
        return testutil::parse_response(data.substr(0, data.find("\r\n\r\n") + 4) + "0\r\n\r\n");
    }
};

}  // namespace

TEST_F(Remux, MatroskaFilmAtFourSecondsKeepsSourceTimes) {
    auto r = get(target("film.mkv", "&t=4&p=2"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<std::string> names = {"Content-Type", "Cache-Control", "X-Codecs", "Access-Control-Expose-Headers",
                                            "X-Tracks", "X-Session", "X-Duration"};
    std::vector<std::string> order;
    for (const auto& [name, value] : r.headers)
        if (std::find(names.begin(), names.end(), name) != names.end()) order.push_back(name);
    EXPECT_EQ(order, names);
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "X-Codecs, X-Duration, X-Tracks, X-Session");
    EXPECT_TRUE(std::regex_match(*r.header("X-Codecs"), std::regex("avc1\\.64[0-9a-f]{4},mp4a\\.40\\.2")))
        << *r.header("X-Codecs");
    EXPECT_TRUE(std::regex_match(*r.header("X-Session"), std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(r.header("X-Duration"), "20.020");
    auto tracks = platform::url::form_decode("t=" + *r.header("X-Tracks"));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].second,
              "{\"audio\":[{\"lang\":\"eng\",\"codec\":\"aac\",\"layout\":\"stereo\",\"default\":true,\"title\":\"\"},"
              "{\"lang\":\"fra\",\"codec\":\"ac3\",\"layout\":\"5.1(side)\",\"default\":false,\"title\":\"Fran\xC3\xA7"
              "ais 5.1\"}],"
              "\"subs\":[{\"lang\":\"eng\",\"codec\":\"subrip\",\"text\":true,\"forced\":false,\"default\":false,"
              "\"title\":\"\"},{\"lang\":\"fra\",\"codec\":\"ass\",\"text\":true,\"forced\":true,\"default\":false,"
              "\"title\":\"\"}]}");

    // The body: a fragmented MP4 that opens with ftyp and moov, in source times.
    ASSERT_GT(r.body.size(), 100000u);
    auto top = boxes(r.body, 0, r.body.size());
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "moov");
    EXPECT_EQ(top[2].type, "moof");
    auto timing = read_timing(r.body);
    // Key frames are every 2 s (at 0.021 + 2k): video starts at the one at or
    // before 4, audio at 4. A media source places each picture at its decode
    // time plus its composition offset, edit lists aside: the key frame is
    // shown at its own time, not the B-frames' reordering delay later.
    const double video = first_time_of(timing, "vide", true), audio = first_time_of(timing, "soun");
    EXPECT_GE(video, 4 - 2.5);
    EXPECT_LE(video, 4.0);
    EXPECT_NEAR(video, 2.021, 0.002);
    EXPECT_NEAR(audio, 4.0, 0.05);
    EXPECT_EQ(timing.sample_entry, "avc1");
    auto probed = probe(save(r.body, "out.mp4"));
    EXPECT_NE(probed.find("codec_name=h264|codec_type=video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac|codec_type=audio|channels=2|tag:language=eng"), std::string::npos) << probed;

    EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\d+ remux: http://127\.0\.0\.1:\d+/movie/\*\*\*/\*\*\*/film\.mkv )"
                                                    R"(from 4 s, avc1\.64[0-9a-f]{4},mp4a\.40\.2, ready in \d+ ms )"
                                                    R"(\(ends not in memory\)\n)")))
        << log();

    // From the start, where the first pictures decode before 0: every track
    // moves alike, so the picture still follows the sound by the source's
    // 21 ms and the 1024 samples the AAC encoder puts before the sound.
    auto start = read_timing(get(target("film.mkv")).body);
    EXPECT_NEAR(first_time_of(start, "vide", true) - first_time_of(start, "soun"), 0.021 + 1024.0 / 48000, 0.002);
    EXPECT_LT(first_time_of(start, "vide", true), 0.1);
}

TEST_F(Remux, AudioChoiceFormatsAndFilmsWithoutSound) {
    // The second audio track (AC-3 5.1, French) comes out as stereo AAC.
    auto fra = get(target("film.mkv", "&a=%2B1"));
    ASSERT_EQ(fra.status, 200) << fra.body;
    auto probed = probe(save(fra.body, "fra.mp4"));
    EXPECT_NE(probed.find("codec_name=aac|codec_type=audio|channels=2|tag:language=fra"), std::string::npos) << probed;

    struct Case {
        std::string query;
        std::string codecs;  // regex
        std::optional<std::string> duration;
        std::string tracks_audio;  // a part of the decoded X-Tracks
    } cases[] = {
        {target("film.mp4"), "avc1\\.64[0-9a-f]{4},mp4a\\.40\\.2", "20.000", "\"lang\":\"eng\",\"codec\":\"aac\""},
        {target("film.avi"), "avc1\\.64[0-9a-f]{4},mp4a\\.40\\.2", "20.100", "\"codec\":\"ac3\""},
        {target("film.flv"), "avc1\\.64[0-9a-f]{4},mp4a\\.40\\.2", "20.080", "{\"audio\":[{\"lang\":\"\",\"codec\":\"aac\""},
        // An audio choice beyond the film's tracks drops the sound.
        {target("film.mkv", "&a=7"), "avc1\\.64[0-9a-f]{4}", "20.020", "\"codec\":\"ac3\""},
        {target("noaudio.mkv"), "avc1\\.64[0-9a-f]{4}", "6.000", "{\"audio\":[],\"subs\":[]}"},
        {target("long.mkv", "&t=3600"), "avc1\\.42[0-9a-f]{4}", "7200.000", "{\"audio\":[],\"subs\":[]}"},
    };
    for (const auto& c : cases) {
        auto r = get(c.query);
        ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
        EXPECT_TRUE(std::regex_match(*r.header("X-Codecs"), std::regex(c.codecs))) << c.query << " " << *r.header("X-Codecs");
        EXPECT_EQ(r.header("X-Duration"), c.duration) << c.query;
        auto tracks = platform::url::form_decode("t=" + *r.header("X-Tracks"))[0].second;
        EXPECT_NE(tracks.find(c.tracks_audio), std::string::npos) << c.query << " " << tracks;
        auto top = boxes(r.body, 0, r.body.size());
        ASSERT_GE(top.size(), 2u) << c.query;
        EXPECT_EQ(top[1].type, "moov") << c.query;
        auto p = probe(save(r.body, "f.mp4"));
        EXPECT_NE(p.find("codec_name=h264|codec_type=video"), std::string::npos) << c.query << " " << p;
    }
    // The long film asked for at one hour starts there.
    auto late = get(target("long.mkv", "&t=3600"));
    EXPECT_NEAR(first_time_of(read_timing(late.body), "vide"), 3600.0, 60.0);
    EXPECT_GE(3600.0, first_time_of(read_timing(late.body), "vide"));
}

TEST_F(Remux, HevcEntriesAreAnnouncedAndSentAsHvc1) {
    auto r = get(target("hevc.mkv"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-Codecs"), "hvc1.1.6.L63.90,mp4a.40.2");
    auto timing = read_timing(r.body);
    EXPECT_EQ(timing.sample_entry, "hvc1");
    auto moov = boxes(r.body, 0, r.body.size()).at(1);
    EXPECT_EQ(r.body.substr(moov.start, moov.end - moov.start).find("hev1"), std::string::npos);
}

TEST_F(Remux, MovieHeaderAndCodecStringsOfFfmpegsOwnOutput) {
    // FFmpeg run on the films directly, its output read as the remuxer reads it.
    struct Case {
        const char* film;
        std::vector<std::string> want;
        const char* entry;
    } cases[] = {
        {"film.mkv", {"avc1.64001e", "mp4a.40.2"}, "avc1"},
        {"hevc.mkv", {"hvc1.1.6.L63.90", "mp4a.40.2"}, "hvc1"},
        {"noaudio.mkv", {"avc1.64001e"}, "avc1"},
    };
    for (const auto& c : cases) {
        auto child = platform::spawn_piped(
            "/usr/bin/ffmpeg", remux::ffmpeg_arguments(0, 0, std::nullopt, provider->movie(c.film), std::nullopt));
        ASSERT_TRUE(child.ok());
        auto head = remux::read_movie_header(child->out.get());
        ASSERT_TRUE(head.ok()) << c.film << ": " << head.error().message;
        std::vector<std::string> codecs;
        remux::moov_codec_strings(*head, 0, head->size(), codecs);
        EXPECT_EQ(codecs, c.want) << c.film;
        std::string bytes(head->begin(), head->end());
        EXPECT_EQ(read_timing(bytes).sample_entry, c.entry) << c.film;
        // The wait ends with the movie header: at most one block past it.
        auto top = boxes(bytes, 0, bytes.size());
        ASSERT_GE(top.size(), 2u);
        EXPECT_EQ(top[1].type, "moov");
        EXPECT_LE(bytes.size() - top[1].end, remux::kReadBlock);
        // A range that ends early, and one past the head, stop cleanly.
        std::vector<std::string> none;
        remux::moov_codec_strings(*head, 0, top[1].end - 1, none);
        remux::moov_codec_strings(*head, top[1].start, top[1].start + 4, none);
        EXPECT_EQ(none.size(), 0u);
        EXPECT_EQ(remux::find_child_box(*head, 0, head->size(), "moov"), top[1].start + 8);
        EXPECT_EQ(remux::find_child_box(*head, 0, head->size(), "abcd"), std::nullopt);
        (void)child->process.kill();
        (void)child->process.wait();
    }
}

TEST_F(Remux, SubtitlesGrowWhileTheVideoStreamsAndGoAfterTheDelay) {
    conversion::set_removal_delay_for_tests(1500ms);
    SlowClient c(port, target("film.mkv", "&s=0"), host);
    ASSERT_TRUE(c.read_head());
    auto head = c.head();
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->status, 200);
    const std::string id = *head->header("X-Session");
    const std::string poll = subs_route + "?id=" + id + "&from=";

    // Poll as the page does while reading the body slowly.
    std::uint64_t next = 0;
    std::vector<std::uint64_t> seen;
    std::string text;
    bool more = true;
    while (more) {
        for (int i = 0; i < 8 && more; ++i) more = c.read_some(16384);
        auto s = get(poll + std::to_string(next));
        ASSERT_EQ(s.status, 200);
        text += s.body;
        EXPECT_EQ(std::stoull(*s.header("X-Next")), next + s.body.size());
        next = std::stoull(*s.header("X-Next"));
        if (seen.empty() || seen.back() != next) seen.push_back(next);
    }
    // The file grew in steps while the video streamed, and holds every cue in
    // source times.
    EXPECT_GE(seen.size(), 3u);
    EXPECT_EQ(text.rfind("WEBVTT\n\n", 0), 0u);
    for (const char* cue : {"00:01.021 --> 00:03.021\nFirst cue in English", "00:05.021 --> 00:07.521\nSecond cue",
                            "00:13.021 --> 00:15.021\nFourth cue in English"})
        EXPECT_NE(text.find(cue), std::string::npos) << cue << "\n" << text;
    c.close();

    // Served until the delay has passed, then gone.
    EXPECT_EQ(get(poll + "0").status, 200);
    EXPECT_TRUE(testutil::eventually([&] { return get(poll + "0").status == 404; }, 15s));
    EXPECT_FALSE(std::filesystem::exists(conversion::subtitle_side_path(id)));
}

TEST_F(Remux, SubtitleCuesLineUpWithAStreamStartedLater) {
    auto r = get(target("film.mkv", "&t=4&s=1"));
    ASSERT_EQ(r.status, 200);
    const double video = first_time_of(read_timing(r.body), "vide", true);
    auto s = get(subs_route + "?id=" + *r.header("X-Session"));
    ASSERT_EQ(s.status, 200);
    // The ASS track's events at 2 and 12 s (0.021 later in the file, like the
    // video): the first ends after 4 and is kept; both in source times.
    EXPECT_NE(s.body.find("00:02.021 --> 00:04.021\nPremier sous-titre"), std::string::npos) << s.body;
    EXPECT_NE(s.body.find("00:12.021 --> 00:14.021\nDeuxi\xC3\xA8me sous-titre"), std::string::npos) << s.body;
    EXPECT_NEAR(video, 2.021, 0.002);
}

TEST_F(Remux, PageClosingTheConnectionStopsFfmpegAtOnce) {
    conversion::set_removal_delay_for_tests(800ms);
    SlowClient c(port, target("film.mkv", "&s=0"), host);
    ASSERT_TRUE(c.read_head());
    auto head = c.head();
    ASSERT_TRUE(head && head->status == 200);
    const auto side = conversion::subtitle_side_path(*head->header("X-Session"));
    ASSERT_TRUE(c.read_some(16384));
    // FFmpeg waits for the page: it is running.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(ffmpeg_children().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(side));
    c.close();
    EXPECT_TRUE(testutil::eventually([] { return ffmpeg_children().empty(); }, 2s));
    // The side file stays for the delay, then goes.
    EXPECT_TRUE(testutil::eventually([&] { return !std::filesystem::exists(side); }, 4s));
}

TEST_F(Remux, FfmpegHoldsNoneOfTheHelpersProviderConnections) {
    // Provider connections of the helper: one transfer in flight (the
    // provider stalls it), one finished and kept for reuse.
    const std::string stalled = "/media/20000000/stalled.mkv";
    SlowClient proxied(port, proxy_of(provider->url(stalled + "?stall=300000&stallms=1500")), host);
    ASSERT_TRUE(proxied.read_head());
    ASSERT_EQ(get(proxy_of(provider->url("/media/1000/done.mkv"))).status, 200);
    // They are close-on-exec.
    int provider_sockets = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != provider->port)
            continue;
        ++provider_sockets;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    EXPECT_GE(provider_sockets, 2);

    // A conversion started now, its FFmpeg waiting for a provider that is
    // slow to answer, holds none of them.
    SlowClient film(port, remux_of(provider->url("/media/300000/late.mkv?delay=6000")), host);
    ASSERT_TRUE(testutil::eventually([] { return ffmpeg_children().size() == 1; }, 5s));
    const pid_t ffmpeg = ffmpeg_children()[0];
    for (const auto& [local, remote] : tcp_ports(ffmpeg)) {
        EXPECT_NE(local, provider->port);
        EXPECT_NE(remote, provider->port);
    }
    // So when the helper drops the stalled transfer (the client left; the
    // helper finds out at its next write, after the stall), the provider
    // sees the connection end while FFmpeg still runs.
    proxied.close();
    EXPECT_TRUE(testutil::eventually([&] { return provider_log(stalled).find("\"done\":true") != std::string::npos; }, 5s))
        << provider_log(stalled);
    EXPECT_FALSE(ended(ffmpeg));
    ASSERT_TRUE(film.read_head());
    EXPECT_EQ(film.data.rfind("HTTP/1.1 415 ", 0), 0u) << film.data;
}

TEST_F(Remux, NoFfmpegOutlivesTheHelper) {
    // The helper in a process of its own, with FFmpeg beside it.
    auto helper = platform::spawn_piped(BRELLOWIND_HELPER_EXE, {"--port", "0"});
    ASSERT_TRUE(helper.ok());
    std::string out;
    char ch;
    while (out.find("\nprefix ") == std::string::npos || out.back() != '\n')
        if (::read(helper->out.get(), &ch, 1) == 1) out += ch;
        else break;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("port (\\d+)\nprefix (\\S+)\n"))) << out;
    const auto helper_port = static_cast<std::uint16_t>(std::stoi(m[1]));
    const std::string route = server::token_route(m[2].str(), "/remux/");
    // FFmpeg waits for a provider that is slow to answer.
    SlowClient film(helper_port, route + "?url=" + enc(provider->url("/media/300000/late.mkv?delay=20000")),
                    "127.0.0.1:" + std::to_string(helper_port));
    const pid_t helper_pid = helper->process.pid();
    ASSERT_TRUE(testutil::eventually([&] { return ffmpeg_children(helper_pid).size() == 1; }, 5s));
    const pid_t ffmpeg = ffmpeg_children(helper_pid)[0];
    ::kill(helper_pid, SIGTERM);
    auto status = helper->process.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_TRUE(testutil::eventually([&] { return ended(ffmpeg); }, 2s));
}

TEST_F(Remux, FfmpegStopsAtOnceWhenNobodyIsThereToRead) {
    // The provider stalls for a minute after the first seconds of the film,
    // or does not answer at all.
    const std::string stalls = provider->movie("film.mkv") + "?stall=700000&stallms=60000";
    const std::string hangs = provider->url("/media/300000/late.mkv?delay=60000");
    struct Case {
        const char* what;
        std::string address;
        const char* method;
        bool answered;  // the client waits for the headers first
    } cases[] = {
        {"page left while FFmpeg writes nothing", stalls, "GET", true},
        {"page left while the header is awaited", hangs, "GET", false},
        {"HEAD: nobody reads the film", stalls, "HEAD", true},
    };
    for (const auto& c : cases) {
        SlowClient client(port, remux_of(c.address), host, c.method);
        ASSERT_TRUE(testutil::eventually([] { return ffmpeg_children().size() == 1; }, 5s)) << c.what;
        const bool head = std::string(c.method) == "HEAD";
        if (c.answered) {
            ASSERT_TRUE(client.read_head()) << c.what;
            ASSERT_EQ(client.data.rfind("HTTP/1.1 200 ", 0), 0u) << c.what;
            // Everything up to the stall; after a HEAD nothing, and the
            // answer (asked to close the connection) is over.
            EXPECT_EQ(client.read_until_quiet(1s), !head) << c.what;
        } else {
            std::this_thread::sleep_for(500ms);
        }
        if (head) EXPECT_EQ(client.data.size(), client.data.find("\r\n\r\n") + 4);
        else client.hang_up();
        EXPECT_TRUE(testutil::eventually([] { return ffmpeg_children().empty(); }, 2s)) << c.what;
    }
    // A page that left is no conversion failure.
    EXPECT_EQ(log().find("remux: no video from"), std::string::npos) << log();
}

TEST_F(Remux, HalfClosedClientGetsTheWholeFilm) {
    // Once the answer has begun, the request stream ended is no client
    // gone: the whole film, with its final chunk.
    const std::string data = testutil::half_closed_exchange(
        port, "GET " + remux_of(provider->movie("film.mkv") + "?delay=1000") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(data.ends_with("\r\n0\r\n\r\n")) << data.substr(0, 300);
    auto r = testutil::parse_response(data);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string got = media_tools::video_packets(save(r->body, "half.mp4"));
    const std::string want = media_tools::video_packets(films::film("film.mkv"));
    EXPECT_EQ(got, want);
    EXPECT_NE(want, "");
}

TEST_F(Remux, FfmpegGivingUpMidFilmCutsTheAnswerShortAndIsLogged) {
    SlowClient client(port, remux_of(provider->movie("film.mkv") + "?stall=700000&stallms=60000"), host);
    ASSERT_TRUE(client.read_head());
    ASSERT_EQ(client.data.rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_TRUE(client.read_until_quiet(1s));
    // The provider goes away mid-film: FFmpeg's attempts to reconnect fail,
    // and it gives up (ending its output as if the film were over).
    ASSERT_TRUE(provider->child->process.kill().ok());
    (void)provider->child->process.wait();
    EXPECT_FALSE(client.read_until_quiet(30s));
    // Cut short: no final chunk, so the page never takes a part for the film.
    EXPECT_GT(client.data.size(), 100000u);
    EXPECT_FALSE(client.data.ends_with("\r\n0\r\n\r\n"));
    std::smatch m;
    const std::string text = log();
    ASSERT_TRUE(std::regex_search(text, m,
                                  std::regex(R"(remux: conversion of http://127\.0\.0\.1:\d+/movie/\*\*\*/\*\*\*/film\.mkv)"
                                             R"(\?stall=700000&stallms=60000 failed \xE2\x80\x94 ([^\n]*)\n)")))
        << text;
    // FFmpeg's last lines (whole ones), with the reason.
    const std::string tail = m[1];
    EXPECT_NE(tail.find("Input/output error"), std::string::npos) << tail;
    EXPECT_TRUE(tail.starts_with("[") || tail.starts_with("http://") || tail.starts_with("frame=")) << tail;
    std::size_t chars = 0;
    for (unsigned char ch : tail) chars += (ch & 0xC0) != 0x80;
    EXPECT_LE(chars, 600u);
    EXPECT_EQ(text.find(proxy_prefix.substr(7)), std::string::npos) << text;
}

TEST_F(Remux, ErrorAnswers) {
    const std::string film = provider->movie("film.mkv");
    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 400, "Missing or invalid url"},
        {"?t=4", 400, "Missing or invalid url"},
        {"?url=", 400, "Missing or invalid url"},
        {"?url=" + enc("HTTP://127.0.0.1/movie/u/p/film.mkv"), 400, "Missing or invalid url"},
        {"?url=" + enc("ftp://127.0.0.1/film.mkv"), 400, "Missing or invalid url"},
        {"?url=" + enc(" " + film), 400, "Missing or invalid url"},
        // The provider refuses: no movie header. A refusal whose status says
        // what the provider did is told as the built-in converter tells it
        // (an MP4 too, which the page then does not play directly).
        {"?url=" + enc(provider->movie("missing.mkv")), 415, "This video could not be converted"},
        {"?url=" + enc(film + "?status=403"), 415,
         "Your provider doesn't have this video available right now (error 403). Try another version of it, or try "
         "again later."},
        {"?url=" + enc(provider->movie("film.mp4") + "?status=458"), 415,
         "Your provider refused this video (error 458). It may allow one stream at a time, or be blocking requests "
         "for a few minutes: try again later."},
        // A subtitle stream the film does not have: FFmpeg refuses the map.
        {"?url=" + enc(film) + "&s=5", 415, "This video could not be converted"},
        // Not a film at all.
        {"?url=" + enc(provider->url("/media/300000/x.mkv")), 415, "This video could not be converted"},
    };
    for (const auto& c : cases) {
        // The 458 starts the pacing gate's 20 s slow-down: no other row waits it out.
        gate::process_gate().lock()->slow_until.reset();
        auto r = get(remux_route + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8") << c.query;
    }
    // The failure lines: FFmpeg's last lines joined with " | ", at most 600
    // characters. The refused subtitle map (the film's own address) leaves a
    // long tail, cut at exactly 600.
    const std::string text = log();
    std::regex failure(R"(remux: no video from (\S+) \xE2\x80\x94 ([^\n]*)\n)");
    int lines = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), failure); it != std::sregex_iterator(); ++it) {
        ++lines;
        const std::string address = (*it)[1], tail = (*it)[2];
        std::size_t chars = 0;
        for (unsigned char ch : tail) chars += (ch & 0xC0) != 0x80;
        EXPECT_LE(chars, 600u) << tail;
        EXPECT_NE(tail.find(" | "), std::string::npos) << tail;
        if (std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:\d+/movie/\*\*\*/\*\*\*/film\.mkv)"))) {
            EXPECT_EQ(chars, 600u) << tail;
            EXPECT_EQ(tail.rfind("Input #0, matroska,webm, from 'http://", 0), 0u) << tail;
        }
    }
    EXPECT_EQ(lines, 5) << text;
    EXPECT_EQ(text.find("password"), std::string::npos);
    // FFmpeg's own text names its input; neither the token nor the account
    // inside the proxied address may reach the log.
    EXPECT_EQ(text.find(proxy_prefix.substr(7)), std::string::npos) << text;
    EXPECT_EQ(text.find("%2Fmovie%2Fu%2Fp%2F"), std::string::npos) << text;
}

// FFmpeg names every address it opens through the helper, an HLS segment's
// too: none of them reaches the log with the token or the provider's account.
TEST_F(Remux, FailureTextOfAnHlsAddressKeepsNoAccount) {
    auto r = get(remux_route + "?url=" + enc(provider->url("/live/hlsuser/hlspass9/77.m3u8")));
    EXPECT_EQ(r.status, 415);
    const std::string text = log();
    EXPECT_NE(text.find("remux: no video from "), std::string::npos) << text;
    EXPECT_NE(text.find("seg0.ts"), std::string::npos) << "FFmpeg's text names the segment: " << text;
    for (const std::string& secret : {std::string("hlsuser"), std::string("hlspass9"), proxy_prefix.substr(7)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

TEST_F(Remux, FfmpegMissingOrNotStartable) {
    const std::string film = provider->movie("film.mkv");
    testutil::TempDir folder;
    remux::set_executable_folder_for_tests(folder.path);

    // No FFmpeg: 501, and the film is not warmed even with p of 3 or more.
    auto r = get(target("film.mkv", "&p=5"));
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "This build cannot convert this video");
    EXPECT_NE(log().find(" remux: ffmpeg is missing from the app\n"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(provider_log("/movie/u/p/film.mkv"), "[]");
    EXPECT_EQ(ends::ends_lookup(film), nullptr);

    // A file that cannot be run.
    std::ofstream(folder.path / "ffmpeg") << "not a program";
    r = get(target("film.mkv"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Could not start the converter");
    EXPECT_NE(log().find(" remux: could not start ffmpeg: Permission denied\n"), std::string::npos) << log();
    std::filesystem::remove(folder.path / "ffmpeg");

    // The other names are looked for too.
    for (const char* name : {"ffmpeg.exe", "ffmpeg-x86_64-apple-darwin", "ffmpeg-aarch64-apple-darwin"}) {
        std::filesystem::create_symlink("/usr/bin/ffmpeg", folder.path / name);
        r = get(target("noaudio.mkv"));
        EXPECT_EQ(r.status, 200) << name;
        std::filesystem::remove(folder.path / name);
    }
}

TEST_F(Remux, WarmingWithThreeOrMoreConnections) {
    const std::string film = provider->movie("film.mkv");
    auto r = get(target("film.mkv", "&p=3"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(ends::ends_lookup(film), nullptr);
    const std::string text = log();
    auto line = text.find(" remux: ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(text.find("(ends not in memory)"), std::string::npos) << text;
    // Now cached: a later stream without p finds the ends too.
    r = get(target("film.mkv", "&t=10"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(log().find("(ends not in memory)"), std::string::npos) << log();
}

// FFmpeg's output ends because the stream was taken over (its reads were
// shut) while the wait sleeps: the wait says "stop", never "output ready",
// so that the end is not read as the film's failure.
TEST(RemuxWait, AStopThatCameWhileWaitingWinsOverTheOutputsEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd out(fds[0]);
    std::atomic<bool> taken_over{false};
    std::thread ffmpeg([&, write_end = fds[1]] {
        std::this_thread::sleep_for(50ms);
        taken_over = true;
        ::close(write_end);  // FFmpeg ends after its reads failed
    });
    const bool ready = remux::wait_for_output(out.get(), nullptr, [&] { return taken_over.load(); });
    ffmpeg.join();
    EXPECT_FALSE(ready);
    // Without a stop, the same end is output to read (its end).
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd other(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(remux::wait_for_output(other.get(), nullptr, [] { return false; }));
}

TEST(RemuxCommandLine, ArgumentsInTheirOrder) {
    // The movie flags carry frag_discont and delay_moov as well: with them
    // this FFmpeg keeps source times in the fragments.
    const std::vector<std::string> common = {
        "-nostdin", "-hide_banner", "-loglevel", "info", "-ss", "START", "-copyts", "-start_at_zero", "-reconnect", "1",
        "-reconnect_on_network_error", "1", "-reconnect_delay_max", "4", "-i", "http://127.0.0.1:1/proxy/t?url=x",
        "-map", "0:v:0", "-map", "AUDIO", "-sn", "-dn", "-c:v", "copy", "-c:a", "aac", "-ac", "2", "-b:a", "192k",
        "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov",
        "-frag_duration", "1000000", "-use_editlist", "0", "-avoid_negative_ts", "make_non_negative", "pipe:1"};
    struct Case {
        double t;
        std::uint32_t a;
        std::optional<std::uint32_t> s;
        std::string start, audio;
    } cases[] = {
        {0, 0, std::nullopt, "0.000", "0:a:0?"},
        {90.5, 1, std::nullopt, "90.500", "0:a:1?"},
        {4, 4294967295u, 0, "4.000", "0:a:4294967295?"},
        {1e-4, 2, 3, "0.000", "0:a:2?"},
    };
    const std::filesystem::path side = "/tmp/brellowind-subs-0011223344556677.vtt";
    for (const auto& c : cases) {
        auto want = common;
        want[5] = c.start;
        want[19] = c.audio;
        if (c.s)
            want.insert(want.end(), {"-map", "0:s:" + std::to_string(*c.s), "-c:s", "webvtt", "-flush_packets", "1",
                                     "-f", "webvtt", "-y", side.string()});
        EXPECT_EQ(remux::ffmpeg_arguments(c.t, c.a, c.s, "http://127.0.0.1:1/proxy/t?url=x",
                                          c.s ? std::optional(side) : std::nullopt),
                  want)
            << c.start;
    }
}

TEST_F(Remux, HostileQueryValuesReachFfmpegAsOneArgument) {
    // A stand-in for FFmpeg that writes its arguments, one per NUL, and fails.
    testutil::TempDir folder;
    const auto argv_file = folder.path / "argv";
    {
        std::ofstream script(folder.path / "ffmpeg");
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << argv_file.string() << "'\nreadlink /proc/self/fd/0 > '"
               << (folder.path / "stdin").string() << "'\nexit 1\n";
    }
    std::filesystem::permissions(folder.path / "ffmpeg", std::filesystem::perms::owner_all);
    remux::set_executable_folder_for_tests(folder.path);

    const std::string marker = (tmp.path / "pwned").string();
    const std::string hostile = provider->movie("film.mkv") + "?q=\"it's\" a b;touch " + marker + ";$(touch " +
                                marker + ")`touch " + marker + "`|&>\n\r\t%00end";
    struct Case {
        std::string url;
        std::string extra;  // more query keys, also hostile
        double t;
        std::uint32_t a;
        std::optional<std::uint32_t> s;
    } cases[] = {
        {hostile, "&t=" + enc("1;rm -rf /") + "&a=" + enc("$(id)") + "&s=" + enc("0 -f"), 0, 0, std::nullopt},
        {hostile, "&t=90.5&a=1&s=2", 90.5, 1, 2},
        // Long enough to fill the request head the helper accepts.
        {provider->movie("film.mkv") + "?pad=" + std::string(60 * 1024, 'x'), "", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(argv_file);
        auto r = get(remux_route + "?url=" + enc(c.url) + c.extra);
        EXPECT_EQ(r.status, 415) << r.body;
        // Standard input comes from nothing.
        EXPECT_EQ(testutil::read_file(folder.path / "stdin"), "/dev/null\n");
        std::string raw = testutil::read_file(argv_file);
        std::vector<std::string> args;
        for (std::size_t p = 0, z; (z = raw.find('\0', p)) != std::string::npos; p = z + 1) args.push_back(raw.substr(p, z - p));
        // The input names the conversion too, for the proxy: "&session=" and 16 hex digits.
        ASSERT_GT(args.size(), 15u);
        const std::string& named = args[15];
        ASSERT_GT(named.size(), 25u);
        const std::string session = named.substr(named.size() - 16);
        EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{16}"))) << session;
        std::string input = "http://" + host + proxy_prefix + "?url=" + enc(c.url) + "&session=" + session;
        auto want = remux::ffmpeg_arguments(c.t, c.a, c.s, input, std::nullopt);
        ASSERT_GE(args.size(), want.size());
        // Everything up to the side file's path is fixed; the url is inside one argument.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(args[i], want[i]) << i;
        EXPECT_EQ(args.size(), want.size() + (c.s ? 10u : 0u));
        if (c.s) {
            EXPECT_EQ(args[want.size() + 1], "0:s:" + std::to_string(*c.s));
            EXPECT_TRUE(std::regex_match(args.back(), std::regex(".*/brellowind-subs-[0-9a-f]{16}\\.vtt")));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(marker));

    // And the real FFmpeg reads such an address through the proxy intact
    // (without blanks, which the provider fetch does not take).
    remux::set_executable_folder_for_tests(std::nullopt);
    const std::string quoted = provider->movie("film.mkv") + "?q=\"it's\";$(touch${IFS}" + marker + ")`touch${IFS}" +
                               marker + "`|&";
    auto r = get(remux_route + "?url=" + enc(quoted));
    EXPECT_EQ(r.status, 200) << r.body;
    auto seen = provider_log("/movie/u/p/film.mkv");
    EXPECT_NE(seen.find("touch"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker));
}
