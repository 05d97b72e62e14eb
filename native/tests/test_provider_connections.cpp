// What the helper's provider connections do when the page leaves, and for
// accounts that allow one connection at a time: the real helper on a free
// port, the real test provider, real sockets, FFmpeg beside the test program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "convert/protocol.hpp"
#include "ends.hpp"
#include "films.hpp"
#include "helper_with_films.hpp"
#include "media/retrying_reader.hpp"
#include "media_tools.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"
#include "server/streams.hpp"
#include "server/upstream.hpp"
#include "testutil.hpp"

using namespace std::chrono_literals;
namespace json = boost::json;
using media_tools::ffmpeg_children;

namespace {

enum class Backend { Ffmpeg, BuiltIn, Proxy };

const char* name_of(Backend b) {
    switch (b) {
        case Backend::Ffmpeg: return "FFmpeg";
        case Backend::BuiltIn: return "built-in converter";
        case Backend::Proxy: return "proxy";
    }
    return "";
}

// Where the readers of the helper meet a provider's wrong answers to a
// range: each its own test, so that its provider requests stay within the
// pacing gate's minute.
enum class RangeReader { Source, SourceAfterEnds, ProxyAfterEnds, FfmpegReads };

// How the page leaves.
enum class Leave {
    Close,      // a clean close: FIN, nothing unread
    Reset,      // a reset, as a torn-down page sends
    HalfClose,  // the request stream ended, the answer still read
};

const char* name_of(Leave l) {
    switch (l) {
        case Leave::Close: return "clean close";
        case Leave::Reset: return "reset";
        case Leave::HalfClose: return "half-close";
    }
    return "";
}

// One client connection that sends its request and then leaves.
struct Client {
    int fd = -1;
    std::string data;

    Client(std::uint16_t port, const std::string& request) {
        fd = testutil::connect_loopback(port);
        (void)::write(fd, request.data(), request.size());
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    // Reads until nothing comes for `quiet` (true), or the end (false).
    bool read_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) == 0) return true;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool has_head() const { return data.find("\r\n\r\n") != std::string::npos; }
    // Reads until the answer's head is in (and what came with it), no further.
    bool read_head() {
        const auto end = std::chrono::steady_clock::now() + 60s;
        char buf[4096];
        while (!has_head() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        return has_head();
    }
    // Reads until the answer's head is in, then until nothing comes for
    // `quiet`; false when the answer ended meanwhile.
    bool read_head_then_quiet(std::chrono::milliseconds quiet) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!has_head() && std::chrono::steady_clock::now() < end)
            if (!read_until_quiet(100ms)) return false;
        return has_head() && read_until_quiet(quiet);
    }
    void leave(Leave how) {
        if (how == Leave::HalfClose) {
            ::shutdown(fd, SHUT_WR);
            return;
        }
        if (how == Leave::Reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        fd = -1;
    }
};

// A film asked for by a one-connection account, from `from` s; `after_reset`:
// the page reset the film it played 0.05 s before (one that its provider
// paused, or, at a provider that sees an end only when a write fails, a
// large one whose bytes the page stopped taking).
struct Play {
    const char* what;
    bool after_reset;
    std::string film;
    double from;
};

class ProviderConnections : public HelperWithFilms {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(films::ensure(), "");
        ASSERT_EQ(films::ensure({"big.mkv", "big.mp4"}), "");
    }
    void SetUp() override { start_helper(); }
    void TearDown() override {
        ::unsetenv("BRELLOWIND_CONVERT");
        EXPECT_TRUE(testutil::eventually([] { return ffmpeg_children().empty(); }, 5s));
    }

    // The helper's address for `address` by the backend; the converters
    // choose by the environment, looked up per request.
    std::string target(Backend b, const std::string& address, const std::string& more = "") const {
        if (b == Backend::BuiltIn) ::setenv("BRELLOWIND_CONVERT", "1", 1);
        else ::unsetenv("BRELLOWIND_CONVERT");
        std::string out = server::token_route(proxy_prefix, b == Backend::Proxy ? "/proxy/" : "/remux/") + "?url=";
        platform::url::form_encode_append(out, address);
        return out + more;
    }
    std::string request(const std::string& t) const {
        return "GET " + t + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    }
    // A conversion costs FFmpeg some seconds of processor time: on a busy
    // machine an answer may take well over the usual ten seconds. Read to
    // the close (the request asks for it) and parsed once: films here are
    // up to tens of MB.
    testutil::RawResponse get(const std::string& t) const {
        Client c(port, request(t));
        c.read_until_quiet(60s, 90s);
        return testutil::parse_response(c.data).value_or(testutil::RawResponse{});
    }

    json::array provider_requests(const std::string& query) const {
        return json::parse(testutil::http_get(provider->port, "/__requests?" + query, "127.0.0.1").body).as_array();
    }
    // The provider's requests for a path whose target holds `mark`: how
    // many, and whether all have ended.
    std::pair<std::size_t, bool> requests_of(const std::string& path, const std::string& mark) const {
        std::size_t count = 0;
        bool done = true;
        for (const auto& e : provider_requests("path=" + path)) {
            if (std::string_view(e.at("target").as_string()).find(mark) == std::string_view::npos) continue;
            ++count;
            done = done && e.at("done").as_bool();
        }
        return {count, done};
    }
    std::string log() const { return testutil::read_file(logs.path / "Quorvellan" / "Logs" / "app.log"); }
    std::filesystem::path save(const std::string& body, const std::string& name) const {
        auto p = tmp.path / name;
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }

    // A page that leaves the backend in a stage: the provider's connection
    // of that request ends within a few seconds (the product aims at one),
    // FFmpeg with it, no new provider request starts for it, and nothing
    // reads as the film's failure.
    void leave_in_stages(Backend backend);
    // The parts of one_connection_account.
    enum Parts : unsigned { kEndMoov = 1, kPlayAgain = 2, kSeekAndNext = 4, kAllParts = 7 };
    void one_connection_account(Backend backend, const std::string& account, unsigned parts = kAllParts);
    void plays_whole(Backend backend, const std::string& account, const std::vector<Play>& plays);
    void account_checks(const std::string& account);
    void film_after_one_left_unanswered(Backend backend);
    void wrong_range_answers(RangeReader where);
    void wrong_resumed_range(Backend backend);
};

// ffprobe's count of a film's video packets, or -1.
long packet_count(const std::string& ffprobe_text) {
    try {
        return std::stol(ffprobe_text);
    } catch (...) {
        return -1;
    }
}

// The video packets of a film from its key frame at or before `from` s, in
// decode order: what a conversion that starts there must hold.
long video_packets_from(const std::filesystem::path& file, double from) {
    auto r = media_tools::run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "packet=pts_time,flags", "-of", "csv=p=0", file.string()});
    if (r.status != 0) return -1;
    std::istringstream in(r.out);
    long count = 0, start = 0;
    for (std::string line; std::getline(in, line); ++count) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) return -1;
        if (line.compare(comma + 1, 1, "K") == 0 && std::stod(line.substr(0, comma)) <= from + 0.001) start = count;
    }
    return count - start;
}

struct Stage {
    const char* what;
    std::string path;   // on the provider
    std::string query;  // the provider's faults
    bool answered;      // the helper's answer has begun before the page leaves
    std::vector<Leave> leaves;
    std::chrono::seconds within;
};

void ProviderConnections::leave_in_stages(Backend backend) {
    const bool proxy = backend == Backend::Proxy;
    // A film whose provider stalls for a minute early on; a proxied file
    // that stalls once its first 300 kB are out; a provider that answers
    // nothing for a minute.
    const std::vector<Leave> all = {Leave::Close, Leave::Reset, Leave::HalfClose};
    std::vector<Stage> stages = {
        {"provider not yet answered", "/media/300000/late.mkv", "?delay=60000", false, all, 5s},
    };
    if (!proxy)
        stages.push_back({"movie header awaited", "/movie/u/p/film.mkv", "?stall=1000&stallms=60000", false, all, 5s});
    else
        stages.push_back({"playlist being read", "/hls/big.m3u8", "?bytes=200000&stall=1000&stallms=60000", false, all, 5s});
    const std::string mid_path = proxy ? "/media/20000000/stalls.mkv" : "/movie/u/p/film.mkv";
    const std::string mid_stall = proxy ? "?stall=300000" : "?stall=700000";
    stages.push_back({"mid-stream", mid_path, mid_stall + "&stallms=60000", true, {Leave::Reset}, 5s});
    // Once the answer began, a half-closed client still gets the body, and
    // a clean close cannot be told from a half-close: it is seen at the next
    // write, once the provider sends again.
    stages.push_back(
        {"mid-stream, provider sends again after 6 s", mid_path, mid_stall + "&stallms=6000", true, {Leave::Close}, 15s});

    int round = 0;
    for (const auto& stage : stages) {
        for (Leave how : stage.leaves) {
            SCOPED_TRACE(std::string(name_of(backend)) + ", " + stage.what + ", " + name_of(how));
            // Each case its own address, so its provider requests are its own.
            const std::string& path = stage.path;
            const std::string mark = "case=" + std::to_string(++round);
            Client client(port, request(target(backend, provider->url(path + stage.query + "&" + mark))));
            ASSERT_GE(client.fd, 0);
            ASSERT_TRUE(testutil::eventually([&] { return requests_of(path, mark).first >= 1; }, 20s));
            if (stage.answered) {
                ASSERT_TRUE(client.read_head_then_quiet(1500ms)) << client.data.substr(0, 300);
                ASSERT_EQ(client.data.rfind("HTTP/1.1 200 ", 0), 0u) << client.data.substr(0, 200);
            } else {
                // FFmpeg or the converter waits on the provider meanwhile.
                std::this_thread::sleep_for(500ms);
                EXPECT_TRUE(client.read_until_quiet(0ms));
                ASSERT_FALSE(client.has_head()) << client.data.substr(0, 200);
            }
            const auto before = requests_of(path, mark).first;
            client.leave(how);
            EXPECT_TRUE(testutil::eventually([&] { return requests_of(path, mark).second; }, stage.within))
                << provider_requests("path=" + path);
            EXPECT_TRUE(testutil::eventually([] { return ffmpeg_children().empty(); }, stage.within));
            if (how == Leave::HalfClose) {
                // No answer at all, or the film's own; never an error.
                client.read_until_quiet(2s, 10s);
                EXPECT_TRUE(client.data.empty() || client.data.rfind("HTTP/1.1 200 ", 0) == 0)
                    << client.data.substr(0, 200);
            }
            // Nothing new is asked for on the page's behalf.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(requests_of(path, mark).first, before) << provider_requests("path=" + path);
        }
    }
    // A page that left is no failure of the film or the provider.
    for (const char* line :
         {"remux: no video from", "refused:", "could not reach", "convert: stopped", "could not read the playlist"})
        EXPECT_EQ(log().find(line), std::string::npos) << log();
}

TEST_F(ProviderConnections, PageLeavingFfmpegFreesTheProvider) { leave_in_stages(Backend::Ffmpeg); }
TEST_F(ProviderConnections, PageLeavingTheBuiltInConverterFreesTheProvider) { leave_in_stages(Backend::BuiltIn); }
TEST_F(ProviderConnections, PageLeavingTheProxyFreesTheProvider) { leave_in_stages(Backend::Proxy); }

// An account that allows one connection (the page sends p=1), at a provider
// that refuses a second one ("one": at once; "lateMS": until MS ms after the
// first ended, as real providers notice an end late): a film whose movie box
// is at the end, a Matroska film that FFmpeg reads by its cues at the end, a
// seek and the next film while the page's earlier answer still lingers; none
// is refused. `parts`: which of these (each refusal waited for takes turns
// of the pacing gate's 30 a minute, so the late accounts' parts are tests of
// their own).
void ProviderConnections::one_connection_account(Backend backend, const std::string& account, unsigned parts) {
    const auto whole_mkv = media_tools::video_packets(films::film("film.mkv"));
    const auto whole_mp4 = media_tools::video_packets(films::film("film.mp4"));
    ASSERT_NE(whole_mkv.rfind("ffprobe", 0), 0u) << whole_mkv;
    const std::string one = provider->url("/movie/" + account + "/p/");
    if (parts & kEndMoov) {
        // The movie box at the end, alone.
        auto mp4 = get(target(backend, one + "film.mp4", "&p=1"));
        ASSERT_EQ(mp4.status, 200) << mp4.body;
        EXPECT_EQ(media_tools::video_packets(save(mp4.body, "end-moov.mp4")), whole_mp4);
    }
    if (!(parts & (kPlayAgain | kSeekAndNext))) {
        account_checks(account);
        return;
    }

    // A film that plays on (its provider pauses for a minute) while the
    // page, already elsewhere, has not closed it yet; a second play of it
    // whole, a seek into it that plays on too, and the next film.
    const std::string pauses = "?stall=700000&stallms=60000";
    Client lingering(port, request(target(backend, one + "film.mkv" + pauses, "&p=1")));
    ASSERT_TRUE(lingering.read_head_then_quiet(1500ms));
    ASSERT_EQ(lingering.data.rfind("HTTP/1.1 200 ", 0), 0u) << lingering.data.substr(0, 200);
    if (parts & kPlayAgain) {
        auto again = get(target(backend, one + "film.mkv", "&p=1"));
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(media_tools::video_packets(save(again.body, "again.mp4")), whole_mkv);
    }
    if (parts & kSeekAndNext) {
        Client seek(port, request(target(backend, one + "film.mkv" + pauses, "&p=1&t=10")));
        ASSERT_TRUE(seek.read_head_then_quiet(1500ms));
        EXPECT_EQ(seek.data.rfind("HTTP/1.1 200 ", 0), 0u) << seek.data.substr(0, 200);
        auto next = get(target(backend, one + "film.mp4", "&p=1&t=5"));
        EXPECT_EQ(next.status, 200) << next.body;
    }
    account_checks(account);
}

// Films of a one-connection account, each whole (its video packets counted
// against the source's from where it starts); before one marked so, the
// page reset the film it played 0.05 s earlier.
void ProviderConnections::plays_whole(Backend backend, const std::string& account, const std::vector<Play>& plays) {
    const std::string one = provider->url("/movie/" + account + "/p/");
    for (const auto& play : plays) {
        SCOPED_TRACE(play.what);
        const long want = video_packets_from(films::film(play.film), play.from);
        ASSERT_GT(want, 0);
        if (play.after_reset) {
            const bool blind = account.rfind("blind", 0) == 0;
            const std::string film = blind ? "big.mkv" : "film.mkv?stall=700000&stallms=60000";
            // FFmpeg moves two or three times while it opens a film, each
            // move after the read before was shut: at a provider that frees
            // the slot 2 s late, each move costs some five requests, every
            // one a start of the pacing gate. There the film reset is the
            // built-in converter's (one read), so that the test stays within
            // the gate's 30 starts a minute.
            const Backend before = backend == Backend::Ffmpeg && account == "late2000" ? Backend::BuiltIn : backend;
            Client playing(port, request(target(before, one + film, "&p=1")));
            if (blind) {
                // Everything on the way fills up, the provider's write waits.
                ASSERT_TRUE(playing.read_head());
                std::this_thread::sleep_for(1s);
            } else {
                ASSERT_TRUE(playing.read_head_then_quiet(1500ms));
            }
            ASSERT_EQ(playing.data.rfind("HTTP/1.1 200 ", 0), 0u) << playing.data.substr(0, 200);
            playing.leave(Leave::Reset);
            std::this_thread::sleep_for(50ms);
        }
        auto r = get(target(backend, one + play.film, "&p=1&t=" + conversion::fixed_decimals(play.from, 0)));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(packet_count(media_tools::video_packets(save(r.body, "play.mp4"))), want);
    }
    account_checks(account);
}

// No refusal reached a conversion, and none of them reads as failed (those
// taken over by the next one neither).
void ProviderConnections::account_checks(const std::string& account) {
    std::size_t refusals = 0;
    for (const auto& e : provider_requests("prefix=/movie/" + account + "/")) {
        refusals += e.at("status").as_int64() == 403;
        if (account == "one") {
            EXPECT_NE(e.at("status").as_int64(), 458) << e.at("target").as_string();
        }
    }
    // A late slot was there to wait for (else this proves nothing).
    if (account != "one") {
        EXPECT_GT(refusals, 0u);
    }
    for (const char* line : {"remux: no video from", "remux: conversion of", "refused:", "convert: stopped"})
        EXPECT_EQ(log().find(line), std::string::npos) << log();
}

TEST_F(ProviderConnections, OneConnectionAccountsNeverNeedTwoWithFfmpeg) { one_connection_account(Backend::Ffmpeg, "one"); }
TEST_F(ProviderConnections, OneConnectionAccountsNeverNeedTwoWithTheBuiltInConverter) {
    one_connection_account(Backend::BuiltIn, "one");
}

// The same at providers that free the slot 300 ms and 2 s after a
// connection ended, and the films asked for 0.05 s after a reset, by both
// converters: each case a test of its own, so that the waits of the slow
// provider add up to less than a minute in each, and its requests (each
// repeat of a refusal among them) to fewer than the pacing gate's 30 starts
// a minute. At a provider that sees
// an end only when its write fails (and frees the slot 300 ms later), films
// larger than every buffer on the way: a first read still being written
// when the converter moves to the end of the file is no connection before.
enum class TestSection {
    Lingering,
    Films,
    SeekAfterAReset,
    NextFilmAfterAReset,
    LargeFilms,
    LargeSeek,
    LargeNextFilm,
    EndMoov,        // the first part of Lingering's account: the film whose movie box is at the end
    LingeringSeek,  // Lingering's seek and next film in place of its second play
    EndMoovFilm,    // the first of Films
    MatroskaFilm    // the second of Films
};

struct OneConnectionCase {
    Backend backend;
    const char* account;
    TestSection section;
};

void PrintTo(const OneConnectionCase& c, std::ostream* out) {
    *out << name_of(c.backend) << ", " << c.account << ", section " << static_cast<int>(c.section);
}

class OneConnection : public ProviderConnections, public ::testing::WithParamInterface<OneConnectionCase> {};

TEST_P(OneConnection, FilmsPlayWhole) {
    const auto& c = GetParam();
    switch (c.section) {
        case TestSection::EndMoov: one_connection_account(c.backend, c.account, kEndMoov); break;
        case TestSection::Lingering: one_connection_account(c.backend, c.account, kPlayAgain); break;
        case TestSection::LingeringSeek: one_connection_account(c.backend, c.account, kSeekAndNext); break;
        case TestSection::Films:
            plays_whole(c.backend, c.account,
                        {{"a film whose movie box is at the end", false, "film.mp4", 0},
                         {"a Matroska film from its start", false, "film.mkv", 0}});
            break;
        case TestSection::EndMoovFilm:
            plays_whole(c.backend, c.account, {{"a film whose movie box is at the end", false, "film.mp4", 0}});
            break;
        case TestSection::MatroskaFilm:
            plays_whole(c.backend, c.account, {{"a Matroska film from its start", false, "film.mkv", 0}});
            break;
        case TestSection::SeekAfterAReset:
            plays_whole(c.backend, c.account, {{"a seek to 10 s", true, "film.mkv", 10}});
            break;
        case TestSection::NextFilmAfterAReset:
            plays_whole(c.backend, c.account, {{"the next film", true, "film.mp4", 0}});
            break;
        case TestSection::LargeFilms:
            plays_whole(c.backend, c.account,
                        {{"a first play of a large Matroska film", false, "big.mkv", 0},
                         {"a large film whose movie box is at the end", false, "big.mp4", 0}});
            break;
        case TestSection::LargeSeek: plays_whole(c.backend, c.account, {{"a seek to 10 s", true, "big.mkv", 10}}); break;
        case TestSection::LargeNextFilm: plays_whole(c.backend, c.account, {{"the next film", true, "big.mp4", 0}}); break;
    }
}

std::vector<OneConnectionCase> one_connection_cases() {
    std::vector<OneConnectionCase> out;
    for (Backend b : {Backend::Ffmpeg, Backend::BuiltIn}) {
        out.push_back({b, "one", TestSection::SeekAfterAReset});
        out.push_back({b, "one", TestSection::NextFilmAfterAReset});
        out.push_back({b, "late300", TestSection::EndMoov});
        out.push_back({b, "late300", TestSection::Lingering});
        out.push_back({b, "late300", TestSection::LingeringSeek});
        out.push_back({b, "late300", TestSection::SeekAfterAReset});
        out.push_back({b, "late300", TestSection::NextFilmAfterAReset});
        // FFmpeg's two films together come near the gate's 30 starts.
        if (b == Backend::Ffmpeg) {
            out.push_back({b, "late2000", TestSection::EndMoovFilm});
            out.push_back({b, "late2000", TestSection::MatroskaFilm});
        } else {
            out.push_back({b, "late2000", TestSection::Films});
        }
        out.push_back({b, "late2000", TestSection::SeekAfterAReset});
        out.push_back({b, "late2000", TestSection::NextFilmAfterAReset});
        out.push_back({b, "blind300", TestSection::EndMoov});
        out.push_back({b, "blind300", TestSection::Lingering});
        out.push_back({b, "blind300", TestSection::LingeringSeek});
        out.push_back({b, "blind300", TestSection::LargeFilms});
        out.push_back({b, "blind300", TestSection::LargeSeek});
        out.push_back({b, "blind300", TestSection::LargeNextFilm});
    }
    return out;
}

std::string one_connection_name(const ::testing::TestParamInfo<OneConnectionCase>& info) {
    static const char* const sections[] = {"Lingering", "Films",         "SeekAfterAReset", "NextFilmAfterAReset",
                                           "LargeFilms", "LargeSeek",    "LargeNextFilm",   "EndMoov",
                                           "LingeringSeek", "EndMoovFilm",  "MatroskaFilm"};
    const auto& c = info.param;
    return std::string(c.backend == Backend::Ffmpeg ? "Ffmpeg" : "BuiltIn") + "_" + c.account + "_" +
           sections[static_cast<int>(c.section)];
}

INSTANTIATE_TEST_SUITE_P(Accounts, OneConnection, ::testing::ValuesIn(one_connection_cases()), one_connection_name);

// A provider that counts the previous connection longer than the helper
// waits for it: the refusal reaches the page with a sentence that says so,
// never as a film with a hole (FFmpeg reads on past a refused read).
TEST_F(ProviderConnections, ARefusalThatOutlastsTheWaitIsNeverAWholeFilm) {
    struct Case {
        Backend backend;
        const char* account;
        const char* film;  // what is read at the end of the file, and refused
    } cases[] = {
        {Backend::Ffmpeg, "late9000", "film.mkv"},   // its cues
        {Backend::Ffmpeg, "late9001", "film.mp4"},   // its movie box
        {Backend::BuiltIn, "late9002", "film.mp4"},  // its movie box
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.backend)) + ", " + c.film);
        auto r = get(target(c.backend, provider->url(std::string("/movie/") + c.account + "/p/" + c.film), "&p=1"));
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(r.body, conversion::previous_connection_sentence(403));
    }
    EXPECT_NE(log().find("the provider still counts the previous connection"), std::string::npos) << log();
}

// A one-connection film that its provider sends on by a redirect, to the
// same server or another one, and that is refused there, on a helper that
// had no film before: the redirect's connection is no previous connection,
// so the refusal reaches the page at once with its plain sentence, asked
// for once by each read of the converter.
TEST_F(ProviderConnections, ARefusalBehindARedirectWaitsForNoPreviousConnection) {
    // The same films on two servers.
    provider.emplace(true);
    ASSERT_NE(provider->second_port, 0) << "the test provider did not start";
    struct Case {
        Backend backend;
        bool other_server;
    } cases[] = {
        {Backend::Ffmpeg, false},
        {Backend::Ffmpeg, true},
        {Backend::BuiltIn, false},
        {Backend::BuiltIn, true},
    };
    const auto plain = conversion::refusal_sentence("x: status code 403");
    ASSERT_TRUE(plain);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.backend)) + (c.other_server ? ", another server" : ", the same server"));
        const std::string mark = "case=" + std::to_string(++round);
        const std::string film = "/movie/u/p/film.mkv?status=403&" + mark;
        auto r = get(target(c.backend, provider->url((c.other_server ? "/redirect-second" : "/redirect/1") + film), "&p=1"));
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(r.body, *plain);
        // Once: FFmpeg's first read, the converter's.
        std::size_t count = 0;
        for (const auto& e : provider_requests("path=/movie/u/p/film.mkv")) {
            if (!std::string_view(e.at("target").as_string()).ends_with(mark)) continue;
            ++count;
            EXPECT_EQ(e.at("localPort").as_int64(), c.other_server ? provider->second_port : provider->port);
        }
        EXPECT_EQ(count, 1u);
    }
    EXPECT_EQ(log().find(std::string(server::kPreviousConnectionNote)), std::string::npos) << log();
}

// A one-connection film left before its provider answered, and the next
// film asked for 0.5 s after that, at a provider that frees the account's
// slot 2 s after a connection ended: the film left held the slot, and the
// next one waits for it, and plays whole.
void ProviderConnections::film_after_one_left_unanswered(Backend backend) {
    const std::string one = provider->url("/movie/late2000/p/");
    Client left(port, request(target(backend, one + "film.mkv?delay=60000", "&p=1")));
    ASSERT_GE(left.fd, 0);
    ASSERT_TRUE(testutil::eventually([&] { return requests_of("/movie/late2000/p/film.mkv", "delay=").first >= 1; }, 20s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(left.read_until_quiet(0ms));
    ASSERT_FALSE(left.has_head()) << left.data.substr(0, 200);
    left.leave(Leave::Close);
    ASSERT_TRUE(testutil::eventually([&] { return requests_of("/movie/late2000/p/film.mkv", "delay=").second; }, 10s));
    std::this_thread::sleep_for(500ms);
    auto r = get(target(backend, one + "film.mp4", "&p=1"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(media_tools::video_packets(save(r.body, "next.mp4")), media_tools::video_packets(films::film("film.mp4")));
    std::size_t refusals = 0;
    for (const auto& e : provider_requests("path=/movie/late2000/p/film.mp4")) refusals += e.at("status").as_int64() == 403;
    EXPECT_GT(refusals, 0u) << "the film left held no slot: this proves nothing";
}

TEST_F(ProviderConnections, AFilmLeftBeforeItsAnswerHoldsTheSlotWithFfmpeg) {
    film_after_one_left_unanswered(Backend::Ffmpeg);
}
TEST_F(ProviderConnections, AFilmLeftBeforeItsAnswerHoldsTheSlotWithTheBuiltInConverter) {
    film_after_one_left_unanswered(Backend::BuiltIn);
}

// From 10 s: the provider breaks the film off once FFmpeg's answer has begun.
// When it refuses to go on from there, the answer is cut short and the log
// says why; when it lets FFmpeg reconnect where it stopped (a provider that
// closes a connection idle during a long pause), the film comes whole.
TEST_F(ProviderConnections, AReadBrokenOffAfterTheAnswerBeganCutsItShortUnlessTakenUpWhereItStopped) {
    const long want = video_packets_from(films::film("film.mkv"), 10);
    ASSERT_GT(want, 0);
    struct Case {
        const char* what;
        const char* faults;
        bool whole;
    };
    const Case cases[] = {
        {"refused where it stopped", "?stall=100000&stallms=1500&cut=1200000", false},
        {"taken up where it stopped", "?stall=100000&stallms=1500&drop=1200000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto logged = log().size();
        Client client(port, request(target(Backend::Ffmpeg, provider->movie("film.mkv") + c.faults, "&t=10")));
        EXPECT_FALSE(client.read_until_quiet(30s)) << "the answer ends";
        ASSERT_EQ(client.data.rfind("HTTP/1.1 200 ", 0), 0u) << client.data.substr(0, 200);
        const auto failed = [&] { return log().find("remux: conversion of ", logged) != std::string::npos; };
        if (c.whole) {
            ASSERT_TRUE(client.data.ends_with("\r\n0\r\n\r\n")) << "cut short";
            auto answer = testutil::parse_response(client.data);
            ASSERT_TRUE(answer);
            EXPECT_EQ(packet_count(media_tools::video_packets(save(answer->body, "resumed.mp4"))), want);
            EXPECT_FALSE(failed()) << log().substr(logged);
        } else {
            EXPECT_FALSE(client.data.ends_with("\r\n0\r\n\r\n")) << "a part passed for the whole film";
            EXPECT_TRUE(testutil::eventually(failed)) << log().substr(logged);
        }
        // The provider did break the read off: FFmpeg came back for the rest.
        std::size_t resumed = 0;
        for (const auto& e : provider_requests("path=/movie/u/p/film.mkv"))
            resumed += e.at("target").as_string().ends_with(c.faults) && e.at("range") == "bytes=1200000-";
        EXPECT_GE(resumed, 1u);
    }
}

// Reads of a conversion through the proxy, as FFmpeg makes them: one that
// the provider breaks off after the answer began is a hole only when no
// later read passes the byte where it stopped before FFmpeg's output ends
// (FFmpeg goes on from there, or reads the film again from its start after
// a move elsewhere).
TEST_F(ProviderConnections, ABrokenReadIsAHoleOnlyWhenNoLaterReadPassesWhereItStopped) {
    // A later read: from `from` bytes after where the broken one stopped,
    // or from the film's start; to its end, or `to` bytes after that place.
    struct Later {
        std::int64_t from;
        bool from_start = false;
        std::optional<std::int64_t> to = std::nullopt;
    };
    struct Case {
        const char* what;
        std::vector<Later> later;
        bool hole;
    };
    const Case cases[] = {
        {"the next read starts where it stopped", {{0}}, false},
        {"the next read starts further on", {{4096}}, true},
        {"the next read starts before it and reads past it", {{-4096}}, false},
        {"a later read starts before it and ends short of it", {{-4096, false, -1}}, true},
        {"a later read ends on the byte where it stopped", {{-4096, false, 0}}, false},
        {"a read elsewhere, then one from the film's start", {{200000}, {0, true}}, false},
        {"a read elsewhere only", {{200000}}, true},
        {"no later read before the output ends", {}, true},
    };
    const std::uint64_t from = 1000;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string session = "broken-read-" + std::to_string(++round);
        const auto reads = server::watch_stream_reads(session);
        // Each case its own address: the provider drops each once.
        const std::string film = provider->movie("film.mkv") + "?drop=300000&case=" + std::to_string(round);
        const auto ask = [&](const std::string& range) {
            return "GET " + target(Backend::Proxy, film, "&session=" + session) + " HTTP/1.1\r\nHost: " + host +
                   "\r\nRange: bytes=" + range + "\r\nConnection: close\r\n\r\n";
        };
        Client broken(port, ask(std::to_string(from) + "-"));
        EXPECT_FALSE(broken.read_until_quiet(30s)) << "the answer ends";
        ASSERT_EQ(broken.data.rfind("HTTP/1.1 206 ", 0), 0u) << broken.data.substr(0, 200);
        const auto body_at = broken.data.find("\r\n\r\n") + 4;
        const std::uint64_t stopped = from + (broken.data.size() - body_at);
        ASSERT_LE(stopped, 300000u) << "broken off at the provider's drop at the latest";
        ASSERT_GT(stopped, from + 4096) << "broken off after the answer began";
        for (const auto& later : c.later) {
            // Not a hole yet: FFmpeg may still come back over it.
            EXPECT_FALSE(reads->failure()) << *reads->failure();
            const auto at = [&](std::int64_t rel) { return static_cast<std::int64_t>(stopped) + rel; };
            std::string range = std::to_string(later.from_start ? 0 : at(later.from)) + "-";
            if (later.to) range += std::to_string(at(*later.to));
            auto next = testutil::raw_exchange(port, ask(range), 30s);
            EXPECT_EQ(next.status, 206) << range;
            // The proxy tells the conversion what went out just after it
            // went: its read is over once it logs that it is done.
            const std::string done = "case=" + std::to_string(round) + " range=bytes=" + range + " -> ";
            EXPECT_TRUE(testutil::eventually([&] {
                std::istringstream lines(log());
                for (std::string line; std::getline(lines, line);)
                    if (line.find("helper: media done ") != std::string::npos && line.find(done) != std::string::npos)
                        return true;
                return false;
            })) << log();
        }
        reads->note_end();
        EXPECT_EQ(reads->failure().has_value(), c.hole) << reads->failure().value_or("");
    }
}

// FFmpeg's first read of a Matroska film broken off early on while FFmpeg
// moves to the cues at its end, after which FFmpeg reads the film again
// from near its start: nothing was lost, and the film comes whole.
TEST_F(ProviderConnections, AFirstReadBrokenOffThatFfmpegReadsAgainPlaysWhole) {
    const auto whole = media_tools::video_packets(films::film("film.mkv"));
    ASSERT_NE(whole.rfind("ffprobe", 0), 0u) << whole;
    int round = 0;
    for (const std::uint64_t at : {200000u, 800000u, 1500000u}) {
        SCOPED_TRACE(at);
        const auto logged = log().size();
        const std::string faults = "?drop=" + std::to_string(at) + "&case=" + std::to_string(++round);
        auto r = get(target(Backend::Ffmpeg, provider->movie("film.mkv") + faults));
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200) << log().substr(logged);
        EXPECT_EQ(media_tools::video_packets(save(r.body, "read-again.mp4")), whole);
        EXPECT_EQ(log().find("remux: conversion of ", logged), std::string::npos) << log().substr(logged);
        // The provider did break the first read off, FFmpeg never asked for
        // the film from the byte where it stopped, and read it from before
        // that byte later.
        struct Asked {
            std::optional<std::uint64_t> from;
            std::uint64_t sent;
        };
        std::vector<Asked> asked;
        std::string seen;
        for (const auto& e : provider_requests("path=/movie/u/p/film.mkv")) {
            if (!e.at("target").as_string().ends_with(faults)) continue;
            const std::string range = e.at("range").is_string() ? std::string(e.at("range").as_string()) : "";
            seen += range + " (" + json::serialize(e.at("bytesSent")) + " sent) ";
            std::optional<std::uint64_t> from;
            if (range.starts_with("bytes=")) from = std::stoull(range.substr(6));
            asked.push_back({from, static_cast<std::uint64_t>(e.at("bytesSent").to_number<double>())});
        }
        ASSERT_GE(asked.size(), 2u) << seen;
        EXPECT_EQ(asked[0].from, 0u) << seen;
        EXPECT_LT(asked[0].sent, at + 4096) << seen;
        EXPECT_TRUE(std::none_of(asked.begin() + 1, asked.end(), [&](const Asked& a) { return a.from == at; })) << seen;
        EXPECT_TRUE(std::any_of(asked.begin() + 1, asked.end(), [&](const Asked& a) { return a.from && *a.from < at; }))
            << seen;
    }
}

// A provider that breaks a large film off at 20 MB and answers the ranges
// that follow wrongly: from 4,096 bytes further on than asked (its
// Content-Range says so), or telling another length of the film.
struct WrongRange {
    const char* what;
    const char* faults;
    const char* why;  // in the failure; none: the bytes asked, read whole
};
constexpr std::uint64_t kWrongRangeDrop = 20'000'000;
const WrongRange kWrongRanges[] = {
    {"a start 4,096 bytes further on", "&shift=4096", "began at byte"},
    {"another length of the film", "&grow=4096", "told a length of"},
    {"the bytes asked", "", nullptr},
};

std::string read_to_end(util::ByteReader& r, std::string& error) {
    std::string out;
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = r.read(buf);
        if (!n.ok()) {
            error = n.error().message;
            return out;
        }
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

// No reader of the helper takes such an answer for the bytes asked;
// answered rightly, every one reads whole.
void ProviderConnections::wrong_range_answers(RangeReader where) {
    const std::string film = testutil::read_file(films::films_dir() / "big.mp4");
    ASSERT_GT(film.size(), 30'000'000u);
    const std::uint64_t drop = kWrongRangeDrop;
    int round = 0;
    for (const auto& c : kWrongRanges) {
        SCOPED_TRACE(c.what);
        const bool right = c.why == nullptr;
        const std::string address = provider->movie("big.mp4") + "?drop=" + std::to_string(drop) + c.faults +
                                    "&case=" + std::to_string(++round);
        const auto ask = [&](std::uint64_t from, const std::string& more = "", const std::string& to = "") {
            return "GET " + target(Backend::Proxy, address, more) + " HTTP/1.1\r\nHost: " + host +
                   "\r\nRange: bytes=" + std::to_string(from) + "-" + to + "\r\nConnection: close\r\n\r\n";
        };
        switch (where) {
            case RangeReader::Source: {
                // The built-in converter's reader of a film whose ends are not
                // in memory: broken off at the drop, it opens the film again
                // where it stopped.
                auto src = std::make_shared<ends::RemoteSource>(address);
                auto first = src->open_at(0);
                ASSERT_TRUE(first.ok()) << first.error().message;
                media::RetryingReader reader(src, std::move(*first), 0, [](std::chrono::milliseconds) {});
                std::string error;
                const auto got = read_to_end(reader, error);
                if (right) {
                    EXPECT_EQ(error, "");
                    EXPECT_TRUE(got == film) << got.size();
                } else {
                    EXPECT_NE(error.find(c.why), std::string::npos) << error;
                    EXPECT_LE(got.size(), drop);
                    EXPECT_TRUE(got == film.substr(0, got.size())) << "only the film's own bytes";
                }
                break;
            }
            case RangeReader::SourceAfterEnds: {
                // Its reader from the ends in memory on, once something else
                // has read over the place of the drop.
                ends::fetch_ends(address);
                auto entry = ends::ends_lookup(address);
                ASSERT_TRUE(entry);
                const std::size_t head = entry->head.size();
                auto src = std::make_shared<ends::RemoteSource>(address);
                auto elsewhere = src->open_at(drop - 1000);
                ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().message;
                std::string broke;
                (void)read_to_end(**elsewhere, broke);
                ASSERT_NE(broke, "") << "the provider breaks the read off";
                auto reader = src->open_at(10);
                ASSERT_TRUE(reader.ok()) << reader.error().message;
                std::string error;
                const auto got = read_to_end(**reader, error);
                if (right) {
                    EXPECT_EQ(error, "");
                    EXPECT_TRUE(got == film.substr(10)) << got.size();
                } else {
                    EXPECT_NE(error.find(c.why), std::string::npos) << error;
                    EXPECT_TRUE(got == film.substr(10, head - 10)) << "the ends' bytes, then nothing: " << got.size();
                }
                // Warmed anew after the drop, the film's ends are not taken
                // from wrong answers either.
                ends::fetch_ends(address);
                auto again = ends::ends_lookup(address);
                ASSERT_TRUE(again);
                EXPECT_EQ(again != entry, right) << "a new entry only from the bytes asked";
                break;
            }
            case RangeReader::ProxyAfterEnds: {
                // The proxy's own read of what follows the ends in memory.
                ends::fetch_ends(address);
                auto entry = ends::ends_lookup(address);
                ASSERT_TRUE(entry);
                const std::size_t head = entry->head.size();
                Client elsewhere(port, ask(drop - 1000));
                EXPECT_FALSE(elsewhere.read_until_quiet(30s));
                ASSERT_LT(elsewhere.data.size(), 1000 + 2000u) << "the provider breaks the read off";
                Client client(port, ask(0));
                EXPECT_FALSE(client.read_until_quiet(30s)) << "the answer ends";
                ASSERT_EQ(client.data.rfind("HTTP/1.1 206 ", 0), 0u) << client.data.substr(0, 200);
                const auto body = client.data.substr(client.data.find("\r\n\r\n") + 4);
                if (right) EXPECT_TRUE(body == film) << body.size();
                else EXPECT_TRUE(body == film.substr(0, head)) << "the ends' bytes, then cut short: " << body.size();
                break;
            }
            case RangeReader::FfmpegReads: {
                // FFmpeg's reads through the proxy: broken off at the drop,
                // then taken up where they stopped.
                const std::string session = "wrong-range-" + std::to_string(round);
                const auto reads = server::watch_stream_reads(session);
                const std::string to = std::to_string(drop + 100000);
                Client broken(port, ask(drop - 100000, "&session=" + session, to));
                EXPECT_FALSE(broken.read_until_quiet(30s));
                ASSERT_EQ(broken.data.rfind("HTTP/1.1 206 ", 0), 0u) << broken.data.substr(0, 200);
                const auto stopped = drop - 100000 + (broken.data.size() - (broken.data.find("\r\n\r\n") + 4));
                ASSERT_LT(stopped, drop + 100000);
                auto next = testutil::raw_exchange(port, ask(stopped, "&session=" + session, to), 30s);
                EXPECT_EQ(next.status, 206);
                reads->note_end();
                const auto failure = reads->failure().value_or("");
                if (right) EXPECT_EQ(failure, "");
                else EXPECT_NE(failure.find(c.why), std::string::npos) << failure;
                break;
            }
        }
    }
}

TEST_F(ProviderConnections, AWrongRangeAnswerFailsTheConvertersSource) { wrong_range_answers(RangeReader::Source); }
TEST_F(ProviderConnections, AWrongRangeAnswerFailsTheSourceAfterTheEnds) {
    wrong_range_answers(RangeReader::SourceAfterEnds);
}
TEST_F(ProviderConnections, AWrongRangeAnswerCutsTheProxysReadAfterTheEnds) {
    wrong_range_answers(RangeReader::ProxyAfterEnds);
}
TEST_F(ProviderConnections, AWrongRangeAnswerIsAFailedReadOfFfmpeg) { wrong_range_answers(RangeReader::FfmpegReads); }

// The whole conversion of a large film whose provider breaks it off at
// 30 MB and answers the resumed range wrongly: the answer is cut short (or
// refused), never a whole-looking film of the wrong bytes; answered
// rightly, the film comes whole.
void ProviderConnections::wrong_resumed_range(Backend backend) {
    const auto whole = media_tools::video_packets(films::film("big.mp4"));
    ASSERT_NE(whole.rfind("ffprobe", 0), 0u) << whole;
    int round = 0;
    for (const auto& c : kWrongRanges) {
        SCOPED_TRACE(c.what);
        const auto logged = log().size();
        const std::string faults = std::string("?drop=30000000") + c.faults + "&case=" + std::to_string(++round);
        Client client(port, request(target(backend, provider->movie("big.mp4") + faults)));
        EXPECT_FALSE(client.read_until_quiet(60s, 90s)) << "the answer ends";
        if (c.why == nullptr) {
            ASSERT_TRUE(client.data.ends_with("\r\n0\r\n\r\n")) << "cut short: " << log().substr(logged);
            auto answer = testutil::parse_response(client.data);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(media_tools::video_packets(save(answer->body, "resumed.mp4")), whole);
        } else {
            EXPECT_FALSE(client.data.rfind("HTTP/1.1 200 ", 0) == 0 && client.data.ends_with("\r\n0\r\n\r\n"))
                << "a film of the wrong bytes passed for a whole one";
        }
        // The provider did break the film off, and was asked to go on.
        EXPECT_GE(requests_of("/movie/u/p/big.mp4", faults).first, 2u);
    }
}

TEST_F(ProviderConnections, AWrongResumedRangeNeverPassesTheBuiltInConverter) {
    wrong_resumed_range(Backend::BuiltIn);
}
TEST_F(ProviderConnections, AWrongResumedRangeNeverPassesFfmpeg) { wrong_resumed_range(Backend::Ffmpeg); }

TEST_F(ProviderConnections, WithMoreConnectionsAnEarlierStreamGoesOn) {
    for (Backend backend : {Backend::Ffmpeg, Backend::BuiltIn}) {
        SCOPED_TRACE(name_of(backend));
        const std::string u = provider->movie("film.mkv");
        // The first pauses for 3 s after its head; the second plays meanwhile.
        Client first(port, request(target(backend, u + "?stall=700000&stallms=3000", "&p=2")));
        ASSERT_TRUE(first.read_head_then_quiet(0ms));
        auto second = get(target(backend, u, "&p=2&t=10"));
        EXPECT_EQ(second.status, 200) << second.body;
        EXPECT_FALSE(first.read_until_quiet(30s)) << "the first stream ends with its film";
        ASSERT_TRUE(first.data.ends_with("\r\n0\r\n\r\n")) << "cut short";
        auto whole = testutil::parse_response(first.data);
        ASSERT_TRUE(whole);
        EXPECT_EQ(media_tools::video_packets(save(whole->body, "first.mp4")),
                  media_tools::video_packets(films::film("film.mkv")));
    }
}

}  // namespace
