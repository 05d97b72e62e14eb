// Subtitle side files and the /subs/ route over a real helper on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "context.hpp"
#include "server/helper.hpp"
#include "convert/side_files.hpp"
#include "testutil.hpp"

using namespace std::chrono_literals;

namespace {

// A helper on a free port, with its own temporary folder for side files.
struct SubsHelper {
    // The logs folder is given to the helper through LOCALAPPDATA in the constructor.
    testutil::TempDir logs;
    testutil::TempDir tmp;
    // tmp is declared first, so TMPDIR points at a folder that already exists. Members are
    // destroyed in reverse order, so the variable is restored before the folder is deleted.
    testutil::ScopedEnv tmp_env{"TMPDIR", tmp.path.string()};
    // Port 0 stays here if the helper fails to start, and every later request then fails on its
    // own.
    std::uint16_t port = 0;
    std::string host, subs;

    SubsHelper() {
        ::setenv("LOCALAPPDATA", logs.path.c_str(), 1);
        // Port 0 asks for any free port; the result carries the port actually bound.
        auto r = server::start_helper_server_on(testutil::test_app(), 0);
        EXPECT_TRUE(r.ok());
        if (r.ok()) port = *r;
        host = "127.0.0.1:" + std::to_string(port);
        // Every request goes to the token-prefixed /subs/ path, with only the query appended.
        subs = server::token_route(server::current_proxy_prefix(), "/subs/");
    }
    testutil::RawResponse get(const std::string& query) { return testutil::http_get(port, subs + query, host); }
};

// Binary append, so no line ends are translated. The temporary stream flushes and closes at the
// end of the statement, so the bytes are on disk before the next request.
void append(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

}  // namespace

TEST(SideFiles, PathIsInTheTemporaryFolder) {
    testutil::TempDir tmp;
    testutil::ScopedEnv tmp_env("TMPDIR", tmp.path.string());
    EXPECT_EQ(conversion::subtitle_side_path("0123456789abcdef"), tmp.path / "brellowind-subs-0123456789abcdef.vtt");
}

// create_side_file truncates any old content and writes the 8-byte "WEBVTT\n\n" header first. The
// shortened delay lets the removal be observed within the polling window.
TEST(SideFiles, CreatedWithHeaderAndRemovedAfterTheDelayWhenDropped) {
    testutil::TempDir tmp;
    conversion::set_removal_delay_for_tests(300ms);
    const auto path = tmp.path / "brellowind-subs-00000000000000aa.vtt";
    append(path, "old content that must go");
    {
        auto side = conversion::create_side_file(path, 3, true);
        ASSERT_TRUE(side.has_value());
        EXPECT_EQ(side->track, 3u);
        EXPECT_TRUE(side->is_ass);
        EXPECT_EQ(testutil::read_file(path), "WEBVTT\n\n");
        // Readers see what the writer adds at once.
        ASSERT_EQ(::write(side->file.get(), "00:01.000 --> 00:02.000\nHi\n\n", 28), 28);
        auto reader = conversion::open_for_read(path);
        ASSERT_TRUE(reader.ok());
        char buf[64];
        // 36 bytes are the 8-byte header plus the 28 bytes written just above.
        EXPECT_EQ(::read(reader->get(), buf, sizeof buf), 36);
    }
    // Dropped: the file stays for the delay, then goes.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(testutil::eventually([&] { return !std::filesystem::exists(path); }, 3s));

    // Creation in a folder that does not exist gives no value, and opening a missing file gives an
    // error result.
    EXPECT_FALSE(conversion::create_side_file(tmp.path / "missing" / "x.vtt", 0, false).has_value());
    EXPECT_FALSE(conversion::open_for_read(tmp.path / "none.vtt").ok());
}

TEST(SideFiles, MovedRecordRemovesItsFileOnce) {
    testutil::TempDir tmp;
    conversion::set_removal_delay_for_tests(100ms);
    const auto a = tmp.path / "a.vtt", b = tmp.path / "b.vtt";
    auto first = conversion::create_side_file(a, 0, false);
    auto second = conversion::create_side_file(b, 1, false);
    ASSERT_TRUE(first && second);
    // After the move, *first is emptied, and its later destruction must not schedule a second
    // removal of a.
    conversion::SubtitleSideFile kept = std::move(*first);
    EXPECT_TRUE(kept.path == a);
    kept = std::move(*second);  // replaces a: a's removal starts
    EXPECT_TRUE(testutil::eventually([&] { return !std::filesystem::exists(a); }, 3s));
    // Waiting three times the delay shows that b was never scheduled for removal.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(std::filesystem::exists(b));  // still owned by `kept`
}

TEST(SubsRoute, ServesTheBytesAfterFromWithXNext) {
    SubsHelper h;
    const std::string id = "00112233aabbccdd";
    const auto path = conversion::subtitle_side_path(id);
    ASSERT_EQ(path.parent_path(), h.tmp.path);
    append(path, "WEBVTT\n\n");

    auto whole = h.get("?id=" + id + "&from=0");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "WEBVTT\n\n");
    EXPECT_EQ(whole.header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(whole.header("Cache-Control"), "no-store");
    EXPECT_EQ(whole.header("X-Next"), "8");
    EXPECT_EQ(whole.header("Access-Control-Expose-Headers"), "X-Next");
    EXPECT_EQ(whole.header("Content-Length"), "8");
    std::vector<std::string> order;
    for (const auto& [name, value] : whole.headers) order.push_back(name);
    // Gives a header's position in the response; a missing header gets order.size(), which sorts
    // last.
    auto pos = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(pos("Content-Type"), pos("Cache-Control"));
    EXPECT_LT(pos("Cache-Control"), pos("X-Next"));
    EXPECT_LT(pos("X-Next"), pos("Access-Control-Expose-Headers"));

    auto nothing_new = h.get("?id=" + id + "&from=8");
    EXPECT_EQ(nothing_new.status, 200);
    EXPECT_EQ(nothing_new.body, "");
    EXPECT_EQ(nothing_new.header("X-Next"), "8");

    append(path, "00:01.000 --> 00:02.000\nHal");  // a cue half written
    // %2B8 decodes to "+8" and is read as offset 8, and parameters may come in any order. The body
    // is 27 bytes, so X-Next is 8 + 27 = 35, and after "lo\n\n" it is 35 + 4 = 39.
    auto half = h.get("?from=%2B8&id=" + id);
    EXPECT_EQ(half.body, "00:01.000 --> 00:02.000\nHal");
    EXPECT_EQ(half.header("X-Next"), "35");
    append(path, "lo\n\n");
    auto rest = h.get("?id=" + id + "&from=" + *half.header("X-Next"));
    EXPECT_EQ(rest.body, "lo\n\n");
    EXPECT_EQ(rest.header("X-Next"), "39");

    // Invalid or absent offsets read the whole file again; past the end is empty.
    for (const char* from : {"", "&from=-1", "&from=1.5", "&from=abc", "&from=", "&from=18446744073709551616"}) {
        auto r = h.get("?id=" + id + from);
        EXPECT_EQ(r.status, 200) << from;
        EXPECT_EQ(r.body.size(), 39u) << from;
        EXPECT_EQ(r.header("X-Next"), "39") << from;
    }
    // An offset past the end gives an empty body and X-Next echoes the offset, so a client polling
    // ahead keeps its place.
    auto beyond = h.get("?id=" + id + "&from=1000");
    EXPECT_EQ(beyond.status, 200);
    EXPECT_EQ(beyond.body, "");
    EXPECT_EQ(beyond.header("X-Next"), "1000");
    // The largest 64-bit value parses as an offset, but the read then fails with a 500.
    auto huge = h.get("?id=" + id + "&from=18446744073709551615");
    EXPECT_EQ(huge.status, 500);
    EXPECT_EQ(huge.body, "Could not read the subtitles");

    // The identifier in capitals names the same file.
    auto upper = h.get("?id=00112233AABBCCDD");
    // Uppercase hex is accepted and resolves to the lowercase file name.
    EXPECT_EQ(upper.status, 200);
    EXPECT_EQ(upper.body.size(), 39u);

    // Gone after removal.
    std::filesystem::remove(path);
    auto gone = h.get("?id=" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "No subtitles");
}

// The id must be exactly 16 hex digits. Length, non-hex characters, encoded slashes, control bytes
// and an uppercase parameter name all get a 400. The decoy files would be found if a path-shaped
// id were used as it stands.
TEST(SubsRoute, BadIdentifiersAre400AndNeverReachAFile) {
    SubsHelper h;
    // A file that a path-shaped id would name if it were used as given.
    append(h.tmp.path / "brellowind-subs-..%2F..%2Fsecret.vtt", "x");
    append(h.tmp.path / "secret", "x");
    const char* queries[] = {
        "",
        "?from=0",
        "?id=",
        "?id=0123456789abcde",    // 15
        "?id=0123456789abcdef0",  // 17
        "?id=0123456789abcdeg",
        "?id=0123456789abcde%20",
        "?id=%2E%2E%2F%2E%2E%2Fsecret",
        "?id=..%2F..%2Fsecret..",
        "?id=0123456789abcd%0A",
        "?id=0123456789ABCDE%FF",
        "?ID=0123456789abcdef",
    };
    for (const char* q : queries) {
        auto r = h.get(q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.body, "Missing or invalid id") << q;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8") << q;
    }
    // A well-formed id with no file behind it is a 404, not a 400.
    auto never = h.get("?id=ffffffffffffffff");
    EXPECT_EQ(never.status, 404);
    EXPECT_EQ(never.body, "No subtitles");
    // The first id wins.
    append(conversion::subtitle_side_path("aaaaaaaaaaaaaaaa"), "WEBVTT\n\n");
    // Only the first id parameter is checked, so a bad second one is ignored and a bad first one
    // fails.
    EXPECT_EQ(h.get("?id=aaaaaaaaaaaaaaaa&id=bad").status, 200);
    EXPECT_EQ(h.get("?id=bad&id=aaaaaaaaaaaaaaaa").status, 400);
}

TEST(SubsRoute, SideFileWhoseHeaderCannotBeWrittenIsGoneAnd404) {
    SubsHelper h;
    const std::string id = "0123456789abcdef";
    const auto path = conversion::subtitle_side_path(id);
    // The file opens, but every write fails (no space left on the device).
    std::filesystem::create_symlink("/dev/full", path);
    EXPECT_FALSE(conversion::create_side_file(path, 0, false).has_value());
    // symlink_status inspects the link itself, not /dev/full, so this proves the link was deleted.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    auto r = h.get("?id=" + id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "No subtitles");
}
