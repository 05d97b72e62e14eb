/*
 * Checks the server log from outside: how prepare_log_message and redact_url rewrite text, which
 * names redact_pair hides, where log_file_path puts the file according to LOCALAPPDATA,
 * XDG_DATA_HOME and HOME, and how log_line writes to it. Rewriting puts *** in place of account
 * segments, user information, token, username and password values and the helper's 32-hex-digit
 * path tokens, and it folds line breaks into " | ". Written lines start with a stamp in whole
 * seconds, and an existing file is started over once it is past 1 MiB. The environment variables
 * are process-wide, so each test that writes sets LOCALAPPDATA to its own temporary folder before
 * calling log_line.
 */
#include "server/log.hpp"

#include "testutil.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// std::nullopt unsets the variable, which is not the same as setting it empty: an empty
// LOCALAPPDATA still yields a path, a relative one, while an unset one falls through to
// XDG_DATA_HOME.
void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// std::getline drops each '\n' but keeps a '\r' before it. A last line with no newline is still
// returned, and text ending in '\n' gives no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Expected outputs show where an address found in text ends: before whitespace (including U+00A0
// and U+3000) and before closing punctuation or quotes. A non-ASCII letter joined to it stays part
// of it and is percent-encoded, as ä becomes %C3%A4. Only "\n" turns into " | ", so "\r\n" keeps
// its "\r". A path token is hidden only after /proxy/, /remux/ or /__log/ and only as 32
// lower-case hex digits. An address encoded more deeply than four levels, as in the deep case, is
// replaced whole by ***, and "http%3A" without an encoded "//" after it is left alone.
const std::pair<const char*, const char*> kMessages[] = {
    {"see http://h/live/U/P/123.ts, and more", "see http://h/live/***/***/123.ts, and more"},
    {"(see http://h/movie/U/P/9.mkv).", "(see http://h/movie/***/***/9.mkv)."},
    {"at https://h/series/U/P/7.mp4: done...", "at https://h/series/***/***/7.mp4: done..."},
    {"'http://h/live/U/P/1.ts' and \"http://h/live/V/Q/2.ts\"", "'http://h/live/***/***/1.ts' and \"http://h/live/***/***/2.ts\""},
    {"<http://h/live/U/P/1.ts>", "<http://h/live/***/***/1.ts>"},
    {"a http://h/live/U/P/1.ts\xC2\xA0" "b", "a http://h/live/***/***/1.ts\xC2\xA0" "b"},
    {"a http://h/live/U/P/1.ts\xE3\x80\x80" "b", "a http://h/live/***/***/1.ts\xE3\x80\x80" "b"},
    {"a http://h/live/U/P/1.ts\tb", "a http://h/live/***/***/1.ts\tb"},
    {"http://h/live/U/P/1.ts\xC3\xA4 x", "http://h/live/***/***/1.ts%C3%A4 x"},
    // Any letter case of the scheme is found, and written lower-case.
    {"HTTP://h/live/U/P/1.ts", "http://h/live/***/***/1.ts"},
    {"see Https://U:P@h/x.", "see https://***:***@h/x."},
    {"go http:// now", "go (bad address) now"},
    {"go http://[garbage now", "go (bad address) now"},
    {"first https://h/?token=t then http://h/?password=p", "first https://h/?token=*** then http://h/?password=***"},
    {"a\nb", "a | b"},
    {"a\r\nb", "a\r | b"},
    {"x http://h/live/U/P/1.ts\ny", "x http://h/live/***/***/1.ts | y"},
    {"no address here", "no address here"},
    {"", ""},
    // The helper's own addresses: absolute (FFmpeg's text) and root-relative
    // (the page's reports), the token and the account inside `url` hidden.
    {"Opening 'http://127.0.0.1:47130/proxy/0123456789abcdef0123456789abcdef?url=http%3A%2F%2Fh%2Flive%2FU%2FP%2Fseg0.ts' for reading",
     "Opening 'http://127.0.0.1:47130/proxy/***?url=http%3A%2F%2Fh%2Flive%2F***%2F***%2Fseg0.ts' for reading"},
    {"fetch /proxy/0123456789abcdef0123456789abcdef?url=http%3A%2F%2FU%3AP%40h%2FU%2FP%2F1234 failed",
     "fetch /proxy/***?url=http%3A%2F%2F***%3A***%40h%2F***%2F***%2F1234 failed"},
    {"src=\"/remux/0123456789abcdef0123456789abcdef?url=http%3A%2F%2Fh%2Fmovie%2FU%2FP%2F9.mkv&a=1\"",
     "src=\"/remux/***?url=http%3A%2F%2Fh%2Fmovie%2F***%2F***%2F9.mkv&a=1\""},
    {"/__log/0123456789abcdef0123456789abcdef", "/__log/***"},
    {"/proxy/not-a-token?url=x and /live/U/P/1.ts", "/proxy/not-a-token?url=x and /live/U/P/1.ts"},
    // Percent-encoded addresses outside any address found: decoded,
    // redacted and encoded again, to any depth of encoding up to four.
    {"open http%3A%2F%2Fh%2Flive%2FU%2FP%2F1.ts failed", "open http%3A%2F%2Fh%2Flive%2F***%2F***%2F1.ts failed"},
    {"(HTTPS%3a%2f%2fh%2fmovie%2fU%2fP%2f9.mkv).", "(https%3A%2F%2Fh%2Fmovie%2F***%2F***%2F9.mkv)."},
    {"GET /x?u=http%3A%2F%2Fh%2Flive%2FU%2FP%2F1.ts&b=2", "GET /x?u=http%3A%2F%2Fh%2Flive%2F***%2F***%2F1.ts&b=2"},
    {"q=http%3A%2F%2Fh%2Fplayer_api.php%3Fusername%3DU%26password%3DP",
     "q=http%3A%2F%2Fh%2Fplayer_api.php%3Fusername%3D***%26password%3D***"},
    {"http%253A%252F%252Fh%252Flive%252FU%252FP%252F1.ts", "http%253A%252F%252Fh%252Flive%252F***%252F***%252F1.ts"},
    {"x http%3A%2F%2FU%3AP%40h%2FU%2FP%2F1234 y", "x http%3A%2F%2F***%3A***%40h%2F***%2F***%2F1234 y"},
    {"deep http%25252525253A%25252525252F%25252525252Fh%25252525252Flive%25252525252FU end", "deep *** end"},
    {"http%3Afoo and http%3A%2Fh", "http%3Afoo and http%3A%2Fh"},
};

// Each failure names its input, so a broken case can be found among the many.
TEST(Log, PrepareMessage) {
    for (const auto& [in, out] : kMessages) EXPECT_EQ(server::prepare_log_message(in), out) << in;
}

// The two segments after live, movie, series or timeshift are hidden. The marker matches lower
// case only and need not be the first segment. Only the first match counts, and with just one
// segment after it only that one is hidden (/live/U/P keeps P). The query is rebuilt: %20 becomes
// +, a bare name gains "=", and names match case-sensitively (Token stays). The host is
// lower-cased and port 80 dropped. The short form needs exactly three segments, the first
// non-empty and the last digits with an optional extension, so 12x, 12. and four segments stay.
const std::pair<const char*, const char*> kAddresses[] = {
    {"http://h/live/U/P/123.ts", "http://h/live/***/***/123.ts"},
    {"http://h/live/U/P", "http://h/live/***/P"},
    {"http://h/live/U", "http://h/live/U"},
    {"http://h/live", "http://h/live"},
    {"http://h/x/timeshift/U/P/60/2024-01-01:10-00/1.ts", "http://h/x/timeshift/***/***/60/2024-01-01:10-00/1.ts"},
    {"http://h/movie/U/P/1.mkv/live/V/Q/2.ts", "http://h/movie/***/***/1.mkv/live/V/Q/2.ts"},
    {"http://h/Live/U/P/1.ts", "http://h/Live/U/P/1.ts"},
    {"http://h/live/U%20x/P/1.ts?a=1", "http://h/live/***/***/1.ts?a=1"},
    {"http://h/player_api.php?username=U&password=P&action=x", "http://h/player_api.php?username=***&password=***&action=x"},
    {"http://h/?Token=a&token=b", "http://h/?Token=a&token=***"},
    // An address inside a url value is redacted like any other.
    {"http://h/?url=http%3A%2F%2Fh%2Flive%2FU%2FP%2F1.ts", "http://h/?url=http%3A%2F%2Fh%2Flive%2F***%2F***%2F1.ts"},
    {"http://h/?url=HTTPS%3A%2F%2Fh%2F%3Fpassword%3DP", "http://h/?url=https%3A%2F%2Fh%2F%3Fpassword%3D***"},
    {"http://h/?url=http%3A%2F%2F%5B", "http://h/?url=%28bad+address%29"},
    {"http://h/?url=ftp%3A%2F%2FU%3AP%40h%2F", "http://h/?url=ftp%3A%2F%2FU%3AP%40h%2F"},
    {"http://h/proxy/0123456789abcdef0123456789abcdef?url=http%3A%2F%2Fh%2Fproxy%2F0123456789abcdef0123456789abcdef%3Furl%3Dhttp%253A%252F%252Fh%252FU%252FP%252F1",
     "http://h/proxy/***?url=http%3A%2F%2Fh%2Fproxy%2F***%3Furl%3Dhttp%253A%252F%252Fh%252F***%252F***%252F1"},
    {"http://h/remux/0123456789abcdef0123456789abcdef?t=1", "http://h/remux/***?t=1"},
    {"http://h/proxy/0123456789ABCDEF0123456789ABCDEF", "http://h/proxy/0123456789ABCDEF0123456789ABCDEF"},
    // User information.
    {"http://U:P@h/x", "http://***:***@h/x"},
    {"http://U@h/x", "http://***@h/x"},
    // Xtream's short form: three segments, the last the stream number.
    {"http://h/U/P/1234", "http://h/***/***/1234"},
    {"http://h/U/P/1234.ts?x=1", "http://h/***/***/1234.ts?x=1"},
    {"http://h:8080/U/P/99.m3u8", "http://h:8080/***/***/99.m3u8"},
    {"http://h/a/b/c.ts", "http://h/a/b/c.ts"},
    {"http://h/a/b/12x", "http://h/a/b/12x"},
    {"http://h/a/b/12.", "http://h/a/b/12."},
    {"http://h/x/U/P/1234", "http://h/x/U/P/1234"},
    {"http://h//P/1234", "http://h//P/1234"},
    {"http://h/?q=a%20b", "http://h/?q=a+b"},
    {"http://h/?x", "http://h/?x="},
    {"http://h/?", "http://h/?"},
    {"http://h/?&&", "http://h/?&&"},
    {"http://h/live/U/P/1.ts#frag", "http://h/live/***/***/1.ts#frag"},
    {"http://", "(bad address)"},
    {"http://[garbage", "(bad address)"},
    {"HTTP://h/live/U/P/1.ts", "http://h/live/***/***/1.ts"},
    {"HTTP://EXAMPLE.com:80/a", "http://example.com/a"},
};

TEST(Log, RedactUrl) {
    for (const auto& [in, out] : kAddresses) EXPECT_EQ(server::redact_url(in), out) << in;
}

// The name always comes back unchanged. The value is hidden only for the exact lower-case names
// token, username and password, not for near misses such as Token, user or passwords.
TEST(Log, RedactPair) {
    const std::pair<const char*, bool> cases[] = {
        {"token", true}, {"username", true}, {"password", true},
        {"Token", false}, {"user", false}, {"passwords", false}, {"", false},
    };
    for (const auto& [name, hidden] : cases) {
        auto [n, v] = server::redact_pair(name, "secret");
        EXPECT_EQ(n, name);
        EXPECT_EQ(v, hidden ? "***" : "secret") << name;
    }
}

// The order is LOCALAPPDATA whenever set, even empty (giving a path relative to the working
// folder), then XDG_DATA_HOME only if non-empty, then HOME with .local/share. With none of them
// set there is no path at all.
TEST(Log, FilePathFollowsEnvironment) {
    struct Case {
        std::optional<std::string> local, xdg, home;
        std::optional<fs::path> path;
    };
    const Case cases[] = {
        {"/L", "/X", "/H", fs::path("/L/Quorvellan/Logs/app.log")},
        {"", "/X", "/H", fs::path("Quorvellan/Logs/app.log")},
        {std::nullopt, "/X", "/H", fs::path("/X/Quorvellan/Logs/app.log")},
        {std::nullopt, "", "/H", fs::path("/H/.local/share/Quorvellan/Logs/app.log")},
        {std::nullopt, std::nullopt, "/H", fs::path("/H/.local/share/Quorvellan/Logs/app.log")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // All three variables stay as the last case leaves them, unset, for whatever runs next in this
    // process.
    for (const auto& c : cases) {
        set_env("LOCALAPPDATA", c.local);
        set_env("XDG_DATA_HOME", c.xdg);
        set_env("HOME", c.home);
        EXPECT_EQ(server::log_file_path(), c.path) << (c.path ? c.path->string() : "none");
    }
}

TEST(Log, WritesStampedLine) {
    testutil::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    // duration_cast truncates to whole seconds, so a stamp written within the same second equals
    // before and still passes the range check.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    // The message goes through the same rewriting as prepare_log_message: the account is hidden
    // and the newline becomes " | ", so two log_line calls give exactly two lines.
    server::log_line("msg http://h/live/U/P/1.ts\nnext");
    server::log_line("second");
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();

    auto file = dir.path / "Quorvellan" / "Logs" / "app.log";
    auto lines = lines_of(testutil::read_file(file));
    ASSERT_EQ(lines.size(), 2u);
    const std::regex first(R"(^(\d+) msg http://h/live/\*\*\*/\*\*\*/1\.ts \| next$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, first)) << lines[0];
    auto stamp = std::stoll(m[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\d+ second$)"))) << lines[1];
    // Each line ends in '\n', including the last, so the next append starts on a fresh line.
    EXPECT_EQ(testutil::read_file(file).back(), '\n');
}

TEST(Log, StartsOverOnlyPastOneMebibyte) {
    // The limit is 1048576 bytes. A file of exactly that size is appended to, while one byte more
    // empties it before the new line is written.
    const std::pair<std::size_t, bool> cases[] = {{1048577, true}, {1048576, false}, {10, false}};
    for (const auto& [size, emptied] : cases) {
        testutil::TempDir dir;
        ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
        auto file = dir.path / "Quorvellan" / "Logs" / "app.log";
        fs::create_directories(file.parent_path());
        const std::string old(size, 'o');
        // The old content is written in binary with no newline, so the new line must follow it
        // directly and the prefix comparison is byte for byte.
        std::ofstream(file, std::ios::binary) << old;
        server::log_line("new");
        auto text = testutil::read_file(file);
        std::string expected_old = emptied ? "" : old;
        // This guard keeps substr in range when the file unexpectedly shrank.
        ASSERT_GE(text.size(), expected_old.size()) << size;
        EXPECT_EQ(text.substr(0, expected_old.size()), expected_old) << size;
        EXPECT_TRUE(std::regex_match(text.substr(expected_old.size()), std::regex(R"(^\d+ new\n$)"))) << size;
    }
}

TEST(Log, NoFolderMeansNoLog) {
    testutil::TempDir dir;
    auto cwd = fs::current_path();
    // The working folder is moved into an empty temporary folder, so that a write through a
    // relative path would show up there and fail the is_empty check.
    fs::current_path(dir.path);
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) ::unsetenv(name);
    EXPECT_FALSE(server::log_file_path());
    server::log_line("nowhere to go");
    EXPECT_TRUE(fs::is_empty(dir.path));
    // This restore runs even after a failed EXPECT, because EXPECT does not leave the test.
    fs::current_path(cwd);
}

TEST(Log, ConcurrentLinesStayWhole) {
    testutil::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    // 8 threads of 500 lines each, 4000 lines in all, padded so that an interleaved write would
    // break the shape of at least one line.
    constexpr int kThreads = 8, kLines = 500;
    const std::string padding(40, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i)
                server::log_line("t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding);
        });
    for (auto& th : threads) th.join();

    auto text = testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex shape("^\\d+ t(\\d+) n(\\d+) " + padding + "$");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines_of(text)) {
        std::smatch m;
        // A full match of every line proves no two writes were mixed, and the set insert rejects
        // any line that was written twice.
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line;
    }
    // An equal count with no duplicates means that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
