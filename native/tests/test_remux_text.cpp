// Reading FFmpeg's error stream: the duration line, the track list from the
// input's stream lines, and the log record. The fixtures under
// fixtures/ffmpeg are FFmpeg 5.1's real messages for the generated test
// films (testkit/provider/make-films.js), captured up to "Stream mapping:"
// with the remuxer's command line on the local file:
//   ffmpeg -nostdin -hide_banner -loglevel info -ss 0.000 -copyts -start_at_zero
//     -i FILM -map 0:v:0 -map '0:a:0?' -sn -dn -c:v copy -c:a aac -ac 2 -b:a 192k
//     -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov
//     -frag_duration 1000000 pipe:1 2>&1 >/dev/null | sed -n '1,/^Stream mapping/p'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "remux.hpp"
#include "testutil.hpp"

namespace {

// The folder is built from the source file's own path as the compiler records it in __FILE__, not
// from the working directory the test runs in.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "ffmpeg";

// Returns one string per line with the '\n' removed (a '\r' would stay). A missing fixture fails
// the check but still returns an empty vector, so the case goes on and fails on its own
// expectations.
std::vector<std::string> fixture_lines(const std::string& name) {
    std::ifstream in(kFixtures / name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Feeds the lines one at a time through record_log_line, the same entry point the pipe reader
// uses, so a fixture produces the same log state as a live FFmpeg run.
remux::FfmpegLog replay(const std::vector<std::string>& lines) {
    remux::FfmpegLog log;
    for (const auto& l : lines) remux::record_log_line(log, l);
    return log;
}

// Builds the exact JSON text that ffmpeg_tracks_json is expected to produce for one audio item.
// The comparison is plain string equality, so the key order (lang, codec, layout, default, title)
// must match. Values are pasted in without escaping, so callers pass text that is already escaped.
std::string audio(const char* lang, const char* codec, const char* layout, bool def, const char* title = "") {
    return std::string("{\"lang\":\"") + lang + "\",\"codec\":\"" + codec + "\",\"layout\":\"" + layout +
           "\",\"default\":" + (def ? "true" : "false") + ",\"title\":\"" + title + "\"}";
}
// Same for a subtitle item. Here "text" separates text codecs (subrip, ass, mov_text, webvtt) from
// image codecs such as hdmv_pgs_subtitle or dvd_subtitle, which the cases expect to be false.
std::string sub(const char* lang, const char* codec, bool text, bool forced, bool def, const char* title = "") {
    return std::string("{\"lang\":\"") + lang + "\",\"codec\":\"" + codec + "\",\"text\":" + (text ? "true" : "false") +
           ",\"forced\":" + (forced ? "true" : "false") + ",\"default\":" + (def ? "true" : "false") +
           ",\"title\":\"" + title + "\"}";
}
// Commas go only between items: {a,b} joins to "a,b", and an empty list leaves empty brackets,
// e.g. {"audio":[],"subs":[]}.
std::string list(std::vector<std::string> a, std::vector<std::string> s) {
    auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& x : v) out += (out.empty() ? "" : ",") + x;
        return out;
    };
    return "{\"audio\":[" + join(a) + "],\"subs\":[" + join(s) + "]}";
}

}  // namespace

// Each fixture is replayed whole and must close its header, give the expected track list and carry
// a duration. The literal for fra is split so that the hex escape ends before the letters that
// follow it.
TEST(FfmpegMessages, TrackListAndDurationOfTheGeneratedFilms) {
    const std::string fra = "Fran\xC3\xA7" "ais 5.1";
    struct Case {
        const char* fixture;
        std::string tracks;
        std::optional<double> duration;
    } cases[] = {
        {"film_mkv.stderr.txt",
         list({audio("eng", "aac", "stereo", true), audio("fra", "ac3", "5.1(side)", false, fra.c_str())},
              {sub("eng", "subrip", true, false, false), sub("fra", "ass", true, true, false)}),
         20.02},
        {"film_mp4.stderr.txt",
         list({audio("eng", "aac", "stereo", true), audio("fra", "ac3", "5.1(side)", false)},
              {sub("eng", "mov_text", true, false, true), sub("fra", "mov_text", true, true, false)}),
         20.0},
        {"film_avi.stderr.txt", list({audio("", "aac", "stereo", false), audio("", "ac3", "5.1(side)", false, fra.c_str())}, {}),
         20.1},
        {"film_flv.stderr.txt", list({audio("", "aac", "stereo", false)}, {}), 20.08},
        {"hevc_mkv.stderr.txt", list({audio("", "aac", "stereo", false)}, {}), 6.02},
        {"noaudio_mkv.stderr.txt", list({}, {}), 6.0},
        {"long_mkv.stderr.txt", list({}, {}), 7200.0},
    };
    for (const auto& c : cases) {
        auto log = replay(fixture_lines(c.fixture));
        EXPECT_TRUE(log.header_done) << c.fixture;
        EXPECT_EQ(remux::ffmpeg_tracks_json(log.header_lines), c.tracks) << c.fixture;
        // ASSERT ends the test at the first film without a duration, so the dereference below
        // never reads an empty optional. The 1e-9 tolerance absorbs floating-point error from
        // summing hours, minutes and seconds.
        ASSERT_TRUE(log.duration.has_value()) << c.fixture;
        EXPECT_NEAR(*log.duration, *c.duration, 1e-9) << c.fixture;
    }
}

TEST(FfmpegMessages, HeaderLinesStopAtOutputOrStreamMappingWhicheverComesFirst) {
    // The Matroska film with a subtitle output: "Output #1" and "Stream
    // mapping" come before "Output #0"; with no audio, "Output #0" comes first.
    auto with_mapping_first = fixture_lines("film_mkv.stderr.txt");
    // The capture ends on the "Stream mapping:" line, so end() - 1 puts the Output #1 lines just
    // before it, which is where FFmpeg prints them for a subtitle side output.
    with_mapping_first.insert(with_mapping_first.end() - 1,
                              {"Output #1, webvtt, to '/tmp/brellowind-subs-0123456789abcdef.vtt':",
                               "  Stream #1:0(fra): Subtitle: webvtt (forced)"});
    // These lines come after the mapping line and must not reach header_lines.
    with_mapping_first.insert(with_mapping_first.end(),
                              {"Output #0, mp4, to 'pipe:1':", "  Stream #0:1(fra): Audio: aac (LC), 48000 Hz, stereo"});
    auto log = replay(with_mapping_first);
    // "Output #1" does not close the header but "Stream mapping:" does, and that mapping line is
    // itself left out, so the last line kept is the one just before it.
    EXPECT_EQ(log.header_lines.back(), "  Stream #1:0(fra): Subtitle: webvtt (forced)");
    // The extra output stream line is kept in the header, yet the track list comes out the same as
    // for the unmodified fixture.
    EXPECT_EQ(remux::ffmpeg_tracks_json(log.header_lines), remux::ffmpeg_tracks_json(replay(fixture_lines("film_mkv.stderr.txt")).header_lines));

    // With no audio, "Output #0" comes before the mapping line, so the header stops there and that
    // line is excluded.
    auto output_first = replay(fixture_lines("long_mkv.stderr.txt"));
    for (const auto& l : output_first.header_lines) EXPECT_EQ(l.find("Output #0"), std::string::npos);
    // rfind(prefix, 0) == 0 is a starts-with test: the last line kept is the one just before
    // "Output #0".
    EXPECT_EQ(output_first.header_lines.back().rfind("Codec AVOption b", 0), 0u);
}

// Synthetic lines for the parser. The first title wins, a title counts only while an audio or
// subtitle item is open, and video streams open no item. In a title the tab becomes a blank,
// trailing blanks are dropped and quotes are escaped. A bare "titles" line, or a key such as
// "title_x", does not match.
TEST(FfmpegMessages, TrackListRules) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string want;
    } cases[] = {
        {"German subtitle, default and forced, first title kept",
         {"  Stream #0:3(ger): Subtitle: subrip (default) (forced)", "    Metadata:",
          "      title           : Deutsch", "      title           : Zweiter"},
         list({}, {sub("ger", "subrip", true, true, true, "Deutsch")})},
        {"title before any stream and under a video stream sets nothing",
         {"    title           : Film", "  Stream #0:0: Video: h264", "    Metadata:", "      title           : Bild",
          "  Stream #0:1(eng): Audio: aac, 48000 Hz, stereo, fltp"},
         list({audio("eng", "aac", "stereo", false)}, {})},
        {"video, audio, subtitle, audio: two audio items in order",
         {"  Stream #0:0: Video: h264", "  Stream #0:1(eng): Audio: eac3, 48000 Hz, 5.1(side), fltp, 640 kb/s (default)",
          "  Stream #0:2(eng): Subtitle: hdmv_pgs_subtitle, 1920x1080", "  Stream #0:3(spa): Audio: mp3, 44100 Hz, mono"},
         list({audio("eng", "eac3", "5.1(side)", true), audio("spa", "mp3", "mono", false)},
              {sub("eng", "hdmv_pgs_subtitle", false, false, false)})},
        {"a line indented less than six blanks closes the item; its later title is lost",
         {"  Stream #0:1(eng): Audio: aac, 48000 Hz, stereo", "    Side data:", "      title           : Late"},
         list({audio("eng", "aac", "stereo", false)}, {})},
        {"empty lines keep the item open",
         {"  Stream #0:1: Audio: dts (DTS-HD MA), 48000 Hz, 7.1, s32p (24 bit)", "", "      title           : DTS"},
         list({audio("", "dts", "7.1", false, "DTS")}, {})},
        {"no \": \" after the stream number: no item; fewer than three parts: no layout",
         {"  Stream #0:1:Audio: aac", "  Stream #0:2(jpn: Audio: opus, 48000 Hz"},
         list({audio("jpn", "opus", "", false)}, {})},
        {"a title with a quote and a tab; title words need the colon",
         {"  Stream #0:1(eng): Subtitle: ass", "      title_x         : no",
          "    title           : Signs \"and\"\tSongs  ", "  Stream #0:2: Subtitle: webvtt", "    titles"},
         list({}, {sub("eng", "ass", true, false, false, "Signs \\\"and\\\" Songs"), sub("", "webvtt", true, false, false)})},
        {"subtitle codec ends at a comma or blank", {"  Stream #0:4: Subtitle: dvd_subtitle,720x576"},
         list({}, {sub("", "dvd_subtitle", false, false, false)})},
    };
    // One check per case, labelled with its description so a failure names the rule that broke.
    for (const auto& c : cases) EXPECT_EQ(remux::ffmpeg_tracks_json(c.lines), c.want) << c.what;
}

// Needs "Duration: " followed by hours:minutes:seconds. For example, 01:02:03.50 gives 3600 + 120
// + 3.5 = 3723.5. In "0:1:2:9" only the first three fields count (0 + 60 + 2 = 62). N/A, a missing
// blank, only two fields, a non-digit or an uppercase metadata key all give nullopt.
TEST(FfmpegMessages, DurationLine) {
    struct Case {
        const char* line;
        std::optional<double> want;
    } cases[] = {
        {"  Duration: 01:02:03.50, start: 0.000000, bitrate: 660 kb/s", 3723.5},
        {"  Duration: 02:00:00.00, bitrate: 0 kb/s", 7200.0},
        {"Duration: 00:00:20.02", 20.02},
        {"\tDuration: 0:1:2:9, x", 62.0},
        {"  Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
        {"  Duration:00:00:01.00", std::nullopt},
        {"  Duration: 00:01, start", std::nullopt},
        {"  Duration: 00:0x:01.00", std::nullopt},
        {"  DURATION        : 00:00:20.021000000", std::nullopt},
        {"", std::nullopt},
    };
    // Optionals compare exactly here: nullopt equals only nullopt, and a value must match to the
    // last bit.
    for (const auto& c : cases) EXPECT_EQ(remux::parse_duration_line(c.line), c.want) << c.line;
}

TEST(FfmpegMessages, LogKeepsFirstDurationAndThirtyLastLines) {
    remux::FfmpegLog log;
    remux::record_log_line(log, "  Duration: N/A, start: 0");
    remux::record_log_line(log, "  Duration: 00:00:10.00, start: 0");
    remux::record_log_line(log, "  Duration: 00:00:30.00, start: 0");
    for (int i = 0; i < 40; ++i) remux::record_log_line(log, "line " + std::to_string(i));
    EXPECT_EQ(log.duration, 10.0);
    ASSERT_EQ(log.tail.size(), 30u);
    EXPECT_EQ(log.tail.front(), "line 10");
    EXPECT_EQ(log.tail.back(), "line 39");
    EXPECT_FALSE(log.header_done);
    EXPECT_EQ(log.header_lines.size(), 43u);
}

TEST(FfmpegMessages, ReaderTakesEveryLineEndAndLinesThatAreNotUtf8) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto log = std::make_shared<util::Guarded<remux::FfmpegLog>>();
    // The reader thread takes ownership of the read end. The log is shared through the Guarded
    // wrapper and read under its lock after join.
    std::thread reader(remux::ffmpeg_log_reader, log, platform::UniqueFd(fds[0]));
    auto send = [&](const std::string& text) {
        // A failed ASSERT inside the lambda returns only from the lambda, but it still marks the
        // test failed if a write comes up short.
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    // An AVI whose title is Latin-1: FFmpeg writes the byte as it is, before
    // the duration and the stream lines.
    send("Input #0, avi, from 'x':\r\n  Metadata:\n    title           : Caf\xe9 \xff\n");
    send("  Duration: 00:00:05.00, start: 0.000000\n    Stream #0:1: Audio: ac3, 48000 Hz, 5.1(side), fltp\n");
    // The 9000-character line has to come out whole in the tail, so the reader must join pieces
    // across several reads.
    send("Stream mapping:\n" + std::string(9000, 'x') + "\n");  // longer than the reader's buffer
    // Progress lines end with a lone carriage return, thousands of them over
    // a film; a carriage return at the end of one read may still be the
    // start of a line end that the next read completes.
    for (int i = 0; i < 3000; ++i) send("frame=" + std::to_string(i) + " size=1kB\r");
    send("[http] Will reconnect\r");
    // The pause makes the reader see the trailing '\r' in one read and the '\n' in the next. The
    // pair must still form a single line end, so no empty line appears between "[http] Will
    // reconnect" and "last".
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send("\nlast");
    ::close(fds[1]);
    reader.join();
    auto lock = log->lock();
    EXPECT_TRUE(lock->stream_ended);
    EXPECT_EQ(lock->duration, 5.0);
    EXPECT_TRUE(lock->header_done);
    // Five lines: Input, Metadata, title, Duration and Stream. The "Stream mapping:" line closes
    // the header without being kept in it.
    ASSERT_EQ(lock->header_lines.size(), 5u);
    EXPECT_EQ(lock->header_lines[0], "Input #0, avi, from 'x':");
    EXPECT_EQ(lock->header_lines[2], "    title           : Caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(remux::ffmpeg_tracks_json(lock->header_lines),
              "{\"audio\":[{\"lang\":\"\",\"codec\":\"ac3\",\"layout\":\"5.1(side)\",\"default\":false,"
              "\"title\":\"\"}],\"subs\":[]}");
    // Each progress line gave way to the next one in the tail.
    const std::vector<std::string> tail(lock->tail.begin(), lock->tail.end());
    // None of the 3000 progress lines is left, and every other line survives in the order it
    // arrived, the long one included.
    const std::vector<std::string> want = {"Input #0, avi, from 'x':",
                                           "  Metadata:",
                                           "    title           : Caf\xEF\xBF\xBD \xEF\xBF\xBD",
                                           "  Duration: 00:00:05.00, start: 0.000000",
                                           "    Stream #0:1: Audio: ac3, 48000 Hz, 5.1(side), fltp",
                                           "Stream mapping:",
                                           std::string(9000, 'x'),
                                           "[http] Will reconnect",
                                           "last"};
    EXPECT_EQ(tail, want);
}

// A failure is a line that begins exactly with the input address, followed by ": " and an I/O,
// connection or invalid-data error. Corrupt-frame and corrupt-packet notes, a longer address, a
// bare colon, indentation or an http reconnect message do not count.
TEST(FfmpegMessages, InputFailureIsTheInputAddressFollowedByItsError) {
    const std::string input = "http://127.0.0.1:1/proxy/t?url=x";
    struct Case {
        std::string line;
        bool failed;
    } cases[] = {
        {input + ": Input/output error", true},
        {input + ": Connection reset by peer", true},
        {input + ": Invalid data found when processing input", true},
        {input + ": corrupt decoded frame in stream 1", false},
        {input + ": corrupt input packet in stream 0", false},
        {input + "y: Input/output error", false},
        {input + ":", false},
        {"  " + input + ": Input/output error", false},
        {"[http @ 0x1] Will reconnect at 1 in 0 second(s), error=Input/output error.", false},
    };
    for (const auto& c : cases) {
        remux::FfmpegLog log;
        // The address is set directly, as if the remuxer had recorded the input it passed to
        // FFmpeg.
        log.input = input;
        // While FFmpeg opens its input, such a line is a note (an AVI: "could
        // not seek to position 0.000"); only once it converts is it a failure.
        remux::record_log_line(log, c.line);
        EXPECT_FALSE(log.input_failed) << c.line;
        // The mapping line marks the start of conversion. Only after it can a matching line set
        // input_failed.
        remux::record_log_line(log, "Stream mapping:");
        remux::record_log_line(log, c.line);
        EXPECT_EQ(log.input_failed, c.failed) << c.line;
    }
}
