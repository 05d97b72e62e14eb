// The stream proxy: reading its address, rewriting playlists, and relaying
// real provider answers over loopback (through the real helper and libcurl).
#include "server/proxy.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "curl_client.hpp"
#include "ends.hpp"
#include "live_helper.hpp"
#include "platform/url_resolve.hpp"
#include "server/log.hpp"
#include "server/parked.hpp"
#include "server/query.hpp"

using namespace std::chrono_literals;
using testutil::media_bytes;

namespace {

// Uses the helper's own encoding, so the expected strings match what the proxy writes byte for
// byte.
std::string enc(const std::string& text) { return testutil::LiveHelper::encoded(text); }

// Prefix handed to the rewriting functions; every rewritten address in the expectations starts
// with it.
const std::string kPrefix = "/proxy/0123456789abcdef0123456789abcdef";

std::string proxied(const std::string& absolute) { return kPrefix + "?url=" + enc(absolute); }

// A failed parse is recorded against the test but still returns an empty Url, so the cases that
// follow fail visibly instead of the test stopping.
platform::url::Url url_of(const std::string& text) {
    auto u = platform::url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u.value_or(platform::url::Url{});
}

// Owns nothing but a pointer to a flag and sets it when destroyed, so a test that hands one to
// server::park can tell from the flag whether the parked sessions were dropped; the flag must stay
// valid until the Session is destroyed.
struct Session {
    explicit Session(std::atomic<bool>* flag) : dropped(flag) {}
    ~Session() { *dropped = true; }
    std::atomic<bool>* dropped;
};

// Every byte of `body` follows the provider's rule from `start` on.
bool is_media(const std::string& body, std::uint64_t start) {
    // Checks each byte against media_byte at the same file offset, so a ranged body that begins at
    // byte 100 is checked with start 100; an empty body passes.
    for (std::size_t i = 0; i < body.size(); ++i)
        if (body[i] != testutil::media_byte(start + i)) return false;
    return true;
}

// All three headers must match exactly; a missing header reads as nullopt and fails the
// comparison.
bool has_fixed_headers(const testcurl::Reply& r) {
    return r.header("Cache-Control") == "no-store" &&
           r.header("Content-Security-Policy") == "sandbox; default-src 'none'" &&
           r.header("X-Content-Type-Options") == "nosniff";
}

}  // namespace

// ---- reading the address ----

TEST(ProxyQuery, FirstFormDecodedValueOfTheKey) {
    // Each target is read twice: value is the first decoded "url" pair, and provider is that same
    // value only when it passes provider_url's check. The rows show that check refuses a non-http
    // scheme, an upper- or mixed-case scheme, a leading blank and a bare "http:". A second "url"
    // pair never replaces the first, and an undecoded "&" ends the value.
    struct Case {
        const char* target;
        std::optional<std::string> value;     // query_value(target, "url")
        std::optional<std::string> provider;  // provider_url(target)
    } cases[] = {
        {"/p?url=http%3A%2F%2Fh%2Fa.ts", "http://h/a.ts", "http://h/a.ts"},
        {"/p?url=http://h/a?b=1&c=2", "http://h/a?b=1", "http://h/a?b=1"},
        {"/p?a=1&url=https%3A%2F%2Fh&url=http%3A%2F%2Fother", "https://h", "https://h"},
        {"/p?url=ftp%3A%2F%2Fh&url=http%3A%2F%2Fh", "ftp://h", std::nullopt},  // a second pair is ignored
        {"/p?%75rl=http%3A%2F%2Fh", "http://h", "http://h"},                   // the name is decoded too
        {"/p?url=a+b%20c", "a b c", std::nullopt},
        {"/p?url", "", std::nullopt},
        {"/p?url=", "", std::nullopt},
        {"/p?url=HTTP%3A%2F%2Fh", "HTTP://h", std::nullopt},
        {"/p?url=Https%3A%2F%2Fh", "Https://h", std::nullopt},
        {"/p?url=+http%3A%2F%2Fh", " http://h", std::nullopt},
        {"/p?url=http%3A", "http:", std::nullopt},
        {"/p?URL=http%3A%2F%2Fh", std::nullopt, std::nullopt},
        {"/p", std::nullopt, std::nullopt},
        {"/p?", std::nullopt, std::nullopt},
        {":99999/p?url=http%3A%2F%2Fh", std::nullopt, std::nullopt},  // the target does not parse
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::query_value(c.target, "url"), c.value) << c.target;
        EXPECT_EQ(server::provider_url(c.target), c.provider) << c.target;
    }
}

// ---- playlists ----

TEST(PlaylistRewrite, ReferencesResolveAgainstTheFinalAddress) {
    // The base has a port, a query and a fragment so the rows can show what survives: "?q=2" keeps
    // the path and drops the query, "#t" keeps the query and replaces the fragment.
    const auto base = url_of("http://prov.example:8080/a/b/index.m3u8?token=1#f");
    struct Case {
        const char* reference;
        // Where absolute is empty the reference cannot be resolved, and proxied_url must hand it
        // back unchanged rather than produce a proxy address.
        std::optional<std::string> absolute;  // none: returned as given
    } cases[] = {
        {"seg1.ts", "http://prov.example:8080/a/b/seg1.ts"},
        {"../k.bin", "http://prov.example:8080/a/k.bin"},
        {"../../../up.ts", "http://prov.example:8080/up.ts"},
        {"./x/../y.ts?s=1", "http://prov.example:8080/a/b/y.ts?s=1"},
        {"/abs/x.ts", "http://prov.example:8080/abs/x.ts"},
        {"//cdn.example/x.ts", "http://cdn.example/x.ts"},
        {"https://Other.Example:443/y.ts?z=1&w=2", "https://Other.Example:443/y.ts?z=1&w=2"},
        {"?q=2", "http://prov.example:8080/a/b/index.m3u8?q=2"},
        {"#t", "http://prov.example:8080/a/b/index.m3u8?token=1#t"},
        {"  seg 1.ts \t", "http://prov.example:8080/a/b/seg%201.ts"},
        {"sub\\dir.ts", "http://prov.example:8080/a/b/sub/dir.ts"},
        {"http:rel.ts", "http://prov.example:8080/a/b/rel.ts"},
        {"mailto:x@y", "mailto:x@y"},
        {"http://[bad/x.ts", std::nullopt},
        {"https://", std::nullopt},
        {"http://h:99999/x", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string want = c.absolute ? proxied(*c.absolute) : std::string(c.reference);
        EXPECT_EQ(server::proxied_url(base, kPrefix, c.reference), want) << c.reference;
    }
}

// An absolute address goes into the proxy address as the playlist wrote it,
// so the page reads back the same text (and gives the entry the same id) as
// from the same playlist loaded from a file; only the scheme is lower-cased.
TEST(PlaylistRewrite, AbsoluteAddressesTravelAsWritten) {
    // A plain base, since the rows here are mostly absolute and only the last two depend on it.
    const auto base = url_of("http://h/list.m3u");
    // Left is the playlist line, right the address that must sit inside the proxy address; apart
    // from scheme case and the surrounding blanks it equals the line.
    const std::pair<const char*, const char*> cases[] = {
        {"http://Prov.Example/live/u/p/a b.ts", "http://Prov.Example/live/u/p/a b.ts"},
        {"http://h/movie/u/p/\xC3\xBC" "ber.mkv", "http://h/movie/u/p/\xC3\xBC" "ber.mkv"},
        {"http://h/a/../b/./c.ts", "http://h/a/../b/./c.ts"},
        {"HTTP://h/live/u/p/1.ts", "http://h/live/u/p/1.ts"},
        {"HttpS://h:443/x.ts?token=1&b", "https://h:443/x.ts?token=1&b"},
        {"  http://h/p%zz/1.ts \t", "http://h/p%zz/1.ts"},
        // Relative references can only go as resolved.
        {"a b.ts", "http://h/a%20b.ts"},
        {"//h2/x.ts", "http://h2/x.ts"},
    };
    for (const auto& [line, value] : cases) {
        EXPECT_EQ(server::rewrite_playlist_line(line, base, kPrefix), proxied(value)) << line;
        // What the page reads back out of the proxy address.
        auto back = server::query_value(server::rewrite_playlist_line(line, base, kPrefix), "url");
        // Equality here means the page sees the same text it would have read from the playlist
        // itself.
        EXPECT_EQ(back, std::optional<std::string>(value)) << line;
    }
}

TEST(PlaylistRewrite, LinesAsATable) {
    // The base sits two directories deep so that "../k.bin" resolves to /a/k.bin.
    const auto base = url_of("http://h/a/b/index.m3u8");
    const std::string seg = proxied("http://h/a/b/seg1.ts");
    const std::string key = proxied("http://h/a/k.bin");
    // Lines without a URI attribute come back unchanged, blanks included. A plain reference line
    // is trimmed and proxied. Each quoted URI="..." inside a tag is proxied in turn. Lower-case
    // uri, an unquoted value, an unclosed quote and an address that does not parse are left as
    // written.
    struct Case {
        std::string line;
        std::string want;
    } cases[] = {
        {"", ""},
        {"   ", "   "},
        {"#EXTM3U", "#EXTM3U"},
        {"#EXTINF:4.0,", "#EXTINF:4.0,"},
        {"#EXT-X-TARGETDURATION:4", "#EXT-X-TARGETDURATION:4"},
        {"seg1.ts", seg},
        {"  seg1.ts\t", seg},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"../k.bin\",IV=0x1", "#EXT-X-KEY:METHOD=AES-128,URI=\"" + key + "\",IV=0x1"},
        {"#X:URI=\"seg1.ts\",OTHER=1,URI=\"../k.bin\"", "#X:URI=\"" + seg + "\",OTHER=1,URI=\"" + key + "\""},
        {" #EXT-X-MAP:URI=\"seg1.ts\"  ", " #EXT-X-MAP:URI=\"" + seg + "\"  "},  // a tag keeps its blanks
        {"#EXT-X-KEY:URI=\"seg1.ts\",URI=\"unclosed", "#EXT-X-KEY:URI=\"" + seg + "\",URI=\"unclosed"},
        {"#EXT-X-KEY:uri=\"seg1.ts\"", "#EXT-X-KEY:uri=\"seg1.ts\""},  // capital letters only
        {"#EXT-X-KEY:URI=seg1.ts", "#EXT-X-KEY:URI=seg1.ts"},
        {"#EXT-X-KEY:URI=\"http://[bad\"", "#EXT-X-KEY:URI=\"http://[bad\""},
    };
    // Runs each table line through rewrite_playlist_line against the same base and prefix.
    for (const auto& c : cases) EXPECT_EQ(server::rewrite_playlist_line(c.line, base, kPrefix), c.want) << c.line;
}

TEST(PlaylistRewrite, LineEndsAreNotKept) {
    // Every row expects lines joined by a single "\n", no line end after the last line, and CRLF
    // turned into LF.
    const auto base = url_of("http://h/p/list.m3u8");
    const std::string a = proxied("http://h/p/a.ts");
    const std::string b = proxied("http://h/p/b.ts");
    // Trace of "#EXTM3U\n#C\r\r\n": the text splits into "#EXTM3U" and "#C\r\r", the line end's
    // "\r" is dropped, and the tag keeps its remaining "\r" as a blank, giving "#EXTM3U\n#C\r".
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"#EXTM3U\na.ts\nb.ts\n", "#EXTM3U\n" + a + "\n" + b},
        {"#EXTM3U\r\na.ts\r\nb.ts\r\n", "#EXTM3U\n" + a + "\n" + b},
        {"#EXTM3U\na.ts\n\n\nb.ts", "#EXTM3U\n" + a + "\n\n\n" + b},
        {"#EXTM3U\r\n\r\na.ts", "#EXTM3U\n\n" + a},
        {"#EXTM3U\na.ts\r", "#EXTM3U\n" + a},  // a last "\r" is blank around an address
        {"#EXTM3U\n#C\r\r\n", "#EXTM3U\n#C\r"},
        {"#EXTM3U", "#EXTM3U"},
    };
    // The whole text goes through rewrite_playlist, so line splitting and joining are tested
    // together with the line rewrite.
    for (const auto& c : cases) EXPECT_EQ(server::rewrite_playlist(c.text, base, kPrefix), c.want) << c.text;
}

TEST(PlaylistText, BrokenUtf8AndTheM3uMark) {
    // R is what utf8_lossy puts out in place of bytes it cannot accept; the rows show how many are
    // written per bad input, one for a sequence cut short, one per byte for the other rejected
    // forms.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"Caf\xE9", "Caf" + R},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"\xE2\x82", R},              // cut short at the end
        {"\xE2\x82" "A", R + "A"},    // cut short before another character
        {"\xED\xA0\x80", R + R + R},  // a surrogate is no character
        {"\xC0\xAF", R + R},          // an overlong form
        {"\xFF\xFE", R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
    };
    // Valid multi-byte sequences pass through unchanged, and ASCII around a bad sequence is kept.
    for (const auto& c : cases) EXPECT_EQ(util::utf8_lossy(c.in), c.out) << c.in;

    // The mark must be the exact upper-case "#EXTM3U" as the first text. Leading ASCII blanks and
    // the two-byte sequence in the third row may come first. The three-byte sequence in the
    // last-but-one row, HTML and an empty text do not count.
    struct Mark {
        std::string text;
        bool m3u;
    } marks[] = {
        {"#EXTM3U\n", true},      {"\r\n \t#EXTM3U", true}, {"\xC2\xA0#EXTM3U", true},
        {"#EXTM3", false},        {"#extm3u", false},       {"<html>#EXTM3U", false},
        {"\xEF\xBB\xBF#EXTM3U", false}, {"", false},
    };
    // Checks is_m3u_text against each mark row.
    for (const auto& m : marks) EXPECT_EQ(server::is_m3u_text(m.text), m.m3u) << m.text;
}

// ---- media log lines ----

TEST(MediaLog, DescriptionAndDoneLine) {
    // The rows fix the line format: description, "range=" with the Range or "none", status, size,
    // note, then the time. The size is whole millions of bytes rounded down (2,500,000 gives "2
    // MB", 999,999 gives "0 MB"), or "length unknown" when there is no length.
    struct Case {
        std::optional<std::string> range;
        std::uint16_t status;
        std::optional<std::uint64_t> length;
        const char* note;
        const char* want;
    } cases[] = {
        {std::nullopt, 200, 2'500'000, "", "A range=none -> 200 2 MB in 12 ms"},
        {"bytes=0-", 206, 999'999, ", redirected", "A range=bytes=0- -> 206 0 MB, redirected in 12 ms"},
        {"bytes=5-", 206, std::nullopt, ", via cached redirect",
         "A range=bytes=5- -> 206 length unknown, via cached redirect in 12 ms"},
    };
    // The same description "A" and 12 ms are used throughout, so only the range, status, length
    // and note vary between the rows.
    for (const auto& c : cases)
        EXPECT_EQ(server::media_description("A", c.range, c.status, c.length, c.note, 12ms), c.want);

    // A transfer abandoned after 1,234,567 bytes reports 1.2 MB.
    testutil::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    {
        // The reader wraps 3,000,000 in-memory bytes but is dropped after 1,234,567, so the done
        // line it writes on destruction reports only what was passed through. LOCALAPPDATA is set
        // before this scope so that line lands in the temporary directory.
        server::CountingReader r("DESC", std::make_unique<ends::MemoryReader>(std::string(3'000'000, 'x')));
        // The buffer size sets the amount passed: 1,234,567 bytes is the "1.2 MB" in the expected
        // line.
        std::vector<char> buf(1'234'567);
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so the loop keeps reading until the buffer
        // is full; a failed read stops the test.
        while (got < buf.size()) {
            auto n = r.read(std::span<char>(buf.data() + got, buf.size() - got));
            ASSERT_TRUE(n.ok());
            got += *n;
        }
        // Checked while the reader is still alive, before its destructor writes the line.
        EXPECT_EQ(r.bytes_passed(), 1'234'567u);
    }
    // The reader has been destroyed by now. With the default ECMAScript grammar "^" and "$" anchor
    // the whole text, so the log must hold exactly this one line.
    auto log = testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d+ helper: media done DESC \| sent 1\.2 MB in \d+\.\d s\n$)")))
        << log;
}

// ---- over loopback ----

TEST(ProxyRoute, RefusesMissingAndBadAddresses) {
    // The proxy must answer 400 without contacting the provider. Only the first "url" pair
    // decides, so ftp first is refused even with a good second pair, while a good first pair is
    // relayed.
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::string good = enc(h.provider.url("/media/100/a.bin"));
    struct Case {
        std::string query;
        int status;
    } cases[] = {
        {"", 400},
        {"?url=", 400},
        {"?url", 400},
        {"?x=1", 400},
        {"?url=ftp%3A%2F%2F127.0.0.1%2Fa.bin", 400},
        {"?url=HTTP%3A%2F%2F127.0.0.1%2Fa.bin", 400},
        {"?url=ftp%3A%2F%2Fh&url=" + good, 400},
        {"?url=" + good + "&url=ftp%3A%2F%2Fh", 200},
    };
    // Requests go to the proxy route with the raw query, so a bad query is seen by the helper
    // exactly as written.
    for (const auto& c : cases) {
        auto r = testcurl::get(h.route("/proxy/", c.query));
        EXPECT_EQ(r.status, c.status) << c.query;
        // Refusals carry a fixed plain-text body and type; the 200 row is checked only for its
        // status.
        if (c.status == 400) {
            EXPECT_EQ(r.body, "Missing or invalid url") << c.query;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
        }
    }
    // Bad input asks no provider.
    EXPECT_EQ(h.provider.requests("/media/100/a.bin").size(), 1u);
}

TEST(ProxyRoute, RelaysStatusHeadersAndBody) {
    testutil::LiveHelper h(true);
    ASSERT_TRUE(h.provider.ok());
    // Each header field holds the exact expected value, and nullopt means the header must be
    // absent from the answer.
    struct Case {
        std::string name;
        std::string address;
        std::vector<std::string> request_headers;
        long status;
        std::optional<std::string> content_type, content_range, accept_ranges, content_length;
        std::string body;
    } cases[] = {
        {"a whole file", h.provider.url("/media/5000/clip.bin"), {}, 200, "application/octet-stream", std::nullopt,
         "bytes", "5000", media_bytes(0, 5000)},
        {"a range", h.provider.url("/media/5000/clip.bin"), {"range: bytes=100-199"}, 206, "application/octet-stream",
         "bytes 100-199/5000", "bytes", "100", media_bytes(100, 100)},
        {"a refusal with its body", h.provider.url("/status/404"), {}, 404, "text/plain", std::nullopt, std::nullopt,
         "10", "status 404"},
        {"a server error", h.provider.url("/status/500"), {}, 500, "text/plain", std::nullopt, std::nullopt, "10",
         "status 500"},
        {"an unsatisfiable range", h.provider.url("/media/5000/clip.bin"), {"Range: bytes=9000-"}, 416,
         "application/octet-stream", "bytes */5000", "bytes", "0", ""},
        {"a gzip answer goes out decoded and without a length", h.provider.url("/media/100000/z.txt") + "?gzip=1", {},
         200, "text/plain", std::nullopt, std::nullopt, std::nullopt, media_bytes(0, 100000)},
        {"a redirect to the other port", h.provider.url("/redirect-second/media/3000/r.bin"), {}, 200,
         "application/octet-stream", std::nullopt, "bytes", "3000", media_bytes(0, 3000)},
    };
    // The rows show the proxy relays the provider's status and body, refusals included. A gzip
    // answer goes out decoded, with neither Content-Length nor Content-Encoding. A redirect is
    // followed and only its final answer is relayed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second row sends "range:" in lower case; the provider still sees the range, as
        // checked below.
        auto r = testcurl::get(h.proxy_url(c.address), {.headers = c.request_headers});
        EXPECT_TRUE(r.complete()) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(has_fixed_headers(r));
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_EQ(r.header("Content-Range"), c.content_range);
        EXPECT_EQ(r.header("Accept-Ranges"), c.accept_ranges);
        EXPECT_EQ(r.header("Content-Length"), c.content_length);
        EXPECT_EQ(r.header("Content-Encoding"), std::nullopt);
        // Date and Vary, which the provider may send, must not appear, since only the proxy's
        // fixed set of headers is copied.
        EXPECT_EQ(r.header("Date"), std::nullopt) << "only the listed headers are copied";
        EXPECT_EQ(r.header("Vary"), std::nullopt);
        EXPECT_EQ(r.body, c.body);
    }
    // The provider is always asked with a GET, the Range passed as it came.
    auto reqs = h.provider.requests("/media/5000/clip.bin");
    // clip.bin is asked for by three rows in table order (whole, range, unsatisfiable range), so
    // index 1 is the ranged row and its Range must reach the provider unchanged.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].range, "bytes=100-199");
    // Refusals are logged with their status.
    auto log = h.log();
    // The log records refused answers by status and full address.
    EXPECT_NE(log.find("helper: 404 from " + h.provider.url("/status/404")), std::string::npos) << log;
    EXPECT_NE(log.find("helper: 500 from " + h.provider.url("/status/500")), std::string::npos) << log;
}

// The test relies on nothing listening on loopback port 1. The 502 body starts with the full
// address, while the log line hides the two path segments after /movie/ with "***". The fixed
// headers are absent from this error answer.
TEST(ProxyRoute, UnreachableProviderIs502) {
    testutil::LiveHelper h;
    const std::string address = "http://127.0.0.1:1/movie/u/p/1.mkv";
    auto r = testcurl::get(h.proxy_url(address));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.rfind("Could not reach the server: http://127.0.0.1:1/movie/u/p/1.mkv", 0), 0u) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
    auto log = h.log();
    EXPECT_NE(log.find("helper: could not reach http://127.0.0.1:1/movie/***/***/1.mkv: "), std::string::npos) << log;
}

TEST(ProxyRoute, PlaylistsAreRewrittenThroughTheProxy) {
    // p builds the address the page will see for a provider path: the helper's own prefix plus the
    // encoded absolute address.
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::string base = h.provider.base_url();
    auto p = [&](const std::string& path) { return h.prefix + "?url=" + enc(base + path); };
    // The expected body for index.m3u8: the key, a relative, a root-relative and a third segment
    // address are all proxied, with lines joined by LF and no line end at the end.
    const std::string rewritten = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n"
                                  "#EXT-X-KEY:METHOD=AES-128,URI=\"" + p("/hls/a/k.bin") + "\",IV=0x1\n"
                                  "#EXTINF:4.0,\n" + p("/hls/a/b/seg1.ts") + "\n"
                                  "#EXTINF:4.0,\n" + p("/abs/seg2.ts") + "\n"
                                  "#EXTINF:4.0,\n" + p("/other/seg3.ts") + "\n"
                                  "\n#EXT-X-ENDLIST";
    const std::string index = base + "/hls/a/b/index.m3u8";
    // Every row expects a Content-Length equal to the rewritten body, so the length sent is that
    // of the rewritten text, not the provider's.
    struct Case {
        std::string name;
        std::string address;
        std::vector<std::string> headers;
        long status;
        std::string body;
    } cases[] = {
        {"LF lines", index, {}, 200, rewritten},
        {"CRLF lines", index + "?crlf=1", {}, 200, rewritten},
        {"known by its path alone", index + "?type=text/plain", {}, 200, rewritten},
        {"the final address is the base", base + "/redirect/2/hls/a/b/index.m3u8", {}, 200, rewritten},
        {"blank lines before the mark", index + "?lead=1", {}, 200, "\n  \n" + rewritten},
        {"a title that is no UTF-8", index + "?badutf8=1", {}, 200,
         std::regex_replace(rewritten, std::regex("#EXTINF:4.0,\n/proxy"), "#EXTINF:4.0,Caf\xEF\xBF\xBD\n/proxy", std::regex_constants::format_first_only)},
        // Bytes 0-117 end with the line "seg1.ts\n".
        {"a 206 part is rewritten too", index, {"Range: bytes=0-117"}, 206,
         rewritten.substr(0, rewritten.find(p("/hls/a/b/seg1.ts")) + p("/hls/a/b/seg1.ts").size())},
        {"an mpegurl error page is relayed unchanged", base + "/hls/error.m3u8", {}, 200,
         "<html><body>Stream not available</body></html>\r\n"},
    };
    // Each row is fetched through the proxy with its own headers, and status, body, length and
    // fixed headers are all checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = testcurl::get(h.proxy_url(c.address), {.headers = c.headers});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_TRUE(has_fixed_headers(r));
    }
    // Content-Type and Last-Modified come from the provider even on a rewritten playlist.
    auto r = testcurl::get(h.proxy_url(index));
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(r.header("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
    auto part = testcurl::get(h.proxy_url(index), {.headers = {"Range: bytes=0-117"}});
    // Content-Range still names the provider's bytes, 0-117 of 210, while the body is the longer
    // rewritten part.
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-117/210");

    // The page follows a rewritten entry back through the proxy.
    auto seg = testcurl::get(h.origin() + p("/hls/a/b/seg1.ts"));
    // Fetching the proxied seg1.ts through the origin shows that a rewritten address leads back
    // through the proxy to the provider's 1000 media bytes.
    EXPECT_EQ(seg.status, 200);
    EXPECT_EQ(seg.body, media_bytes(0, 1000));
}

// The provider receives an address as the page or the playlist wrote it,
// in the URL Standard's form: nothing that is valid there is escaped again.
TEST(ProxyRoute, TheProviderReceivesTheAddressAsWritten) {
    // Each pair is the path given to the proxy and the request target the provider must record:
    // "%zz", brackets and "|" pass untouched, only the space in the path becomes "%20", and the
    // query keeps "%" and "|".
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::pair<std::string, std::string> cases[] = {
        {"/live/u/p%zz/1000.ts", "/live/u/p%zz/1000.ts"},
        {"/live/u/[p]|q/1000.ts", "/live/u/[p]|q/1000.ts"},
        {"/live/u/a b/1000.ts?x=%&y=|", "/live/u/a%20b/1000.ts?x=%&y=|"},
    };
    // The last recorded provider request belongs to the fetch just made, since the requests run
    // one after another.
    for (const auto& [path, received] : cases) {
        auto r = testcurl::get(h.proxy_url(h.provider.base_url() + path));
        EXPECT_EQ(r.status, 200) << path;
        auto all = h.provider.all_requests();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().target, received) << path;
    }
    // A host in IPv4 shorthand reaches the same server.
    auto shorthand = testcurl::get(h.proxy_url("http://127.1:" + std::to_string(h.provider.port()) + "/media/10/x.bin"));
    // The shorthand 127.1 has to reach the same loopback provider and return its 10 media bytes.
    EXPECT_EQ(shorthand.status, 200);
    EXPECT_EQ(shorthand.body, media_bytes(0, 10));
}

// A playlist longer than the rewriting limit is relayed unchanged, whole; a
// playlist whose download breaks off reaches the page as a broken answer,
// never as a shorter playlist.
TEST(ProxyRoute, LongPlaylistsAreRelayedWholeAndBrokenOnesFail) {
    // The size is 4 MiB over the limit. The body must come back byte for byte; its start still
    // reads "first.ts" rather than a proxy address, showing no rewriting took place.
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::uint64_t sent = server::kPlaylistLimit + 4 * 1024 * 1024;
    const std::string big = h.provider.url("/hls/big.m3u8") + "?bytes=" + std::to_string(sent);
    auto r = testcurl::get(h.proxy_url(big));
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.complete()) << curl_easy_strerror(r.code);
    ASSERT_EQ(r.body.size(), sent);
    EXPECT_EQ(r.body.rfind("#EXTM3U\nfirst.ts\n#EXT-X-FILLER:", 0), 0u) << r.body.substr(0, 200);
    // The lines past the limit are there, up to the provider's last byte.
    EXPECT_EQ(r.body.substr(r.body.rfind('\n') + 1), "#EXT-X-PAST-LIMIT:" + std::string(29, '.'));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(sent));
    EXPECT_TRUE(has_fixed_headers(r));
    // Frees the body of several MiB before the next cases.
    r.body.clear();

    // bytes is the announced size and cut the point where the provider stops sending, one case
    // inside the limit and one past it.
    struct Case {
        const char* name;
        std::uint64_t bytes, cut;
    } cases[] = {
        {"cut short within the limit", 200'000, 100'000},
        {"cut short past the limit", sent, server::kPlaylistLimit + 1024 * 1024},
    };
    // keep_body off counts the received bytes without storing them. Either way the answer must end
    // incomplete, with no more bytes than the provider sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto broken = testcurl::get(h.proxy_url(h.provider.url("/hls/big.m3u8") + "?bytes=" + std::to_string(c.bytes) +
                                                "&short=" + std::to_string(c.cut)),
                                    {.headers = {}, .keep_body = false});
        EXPECT_FALSE(broken.complete()) << broken.status << ", " << broken.body_bytes << " bytes";
        EXPECT_LE(broken.body_bytes, c.cut);
    }
    // Checks the log until the playlist read failure appears.
    EXPECT_TRUE(testutil::eventually([&] { return h.log().find("helper: could not read the playlist ") != std::string::npos; }))
        << h.log();
}

// An answer of known length stops reading its source once that length is
// out: a provider that ignores the end of a range is not drained to the end
// of the file.
TEST(ProxyRoute, AnAnswerStopsReadingAtItsLength) {
    // The file is warmed first and the request list cleared, so the only provider request left is
    // the one this range causes.
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::string path = "/media/100000000/openend.mkv";
    const std::string address = h.provider.url(path) + "?openend=1";
    ASSERT_EQ(testcurl::get(h.warm_url(address)).status, 204);
    ASSERT_TRUE(ends::wait_for_ends(address, 20s));
    h.provider.clear_requests();

    // 4 MiB from memory, then 1 MiB that the provider is asked for and
    // answers with the whole rest of the file.
    const std::uint64_t last = 5 * 1024 * 1024 - 1;
    // last is 5,242,879. The first 4,194,304 bytes come from memory, so the provider is asked only
    // for 4,194,304 through 5,242,879 and answers with the rest of the file.
    auto r = testcurl::get(h.proxy_url(address), {.headers = {"Range: bytes=0-" + std::to_string(last)}});
    ASSERT_TRUE(r.complete()) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 206);
    // The body must stop at exactly last + 1 bytes even though the provider keeps sending.
    ASSERT_EQ(r.body.size(), last + 1);
    EXPECT_TRUE(is_media(r.body, 0));

    std::vector<testutil::ProviderRequest> reqs;
    // The provider's transfer has to be marked done, and its sent bytes stay well under the
    // 100,000,000 file, which shows the source was closed once the length was out.
    ASSERT_TRUE(testutil::eventually([&] {
        reqs = h.provider.requests(path);
        return reqs.size() == 1 && reqs[0].done;
    }, 20s)) << "the provider's transfer was not ended";
    EXPECT_EQ(reqs[0].range, "bytes=4194304-" + std::to_string(last));
    EXPECT_LT(reqs[0].bytes_sent, 40'000'000u) << "the rest of the file was read";
}

TEST(ProxyRoute, WarmedFileIsAnsweredFromMemory) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    // The path carries user-like segments so the log checks below can show they are redacted.
    const std::string path = "/movie/alice7/s3cretpw/100000000.mkv";
    const std::string address = h.provider.url(path);
    std::atomic<bool> dropped{false};
    // A parked session whose drop is watched through the flag; answers from memory must leave it
    // alone.
    server::park("0123456789abcdef", std::make_unique<Session>(&dropped));

    // Warming answers 204 and leaves exactly two provider requests; later ranges inside the held
    // bytes need no new request.
    ASSERT_EQ(testcurl::get(h.warm_url(address)).status, 204);
    ASSERT_TRUE(ends::wait_for_ends(address, 20s));
    ASSERT_EQ(h.provider.requests(path).size(), 2u);

    // From 0 with no end: the head from memory, the rest in one ranged request.
    auto all = testcurl::get(h.proxy_url(address), {.headers = {"Range: bytes=0-"}});
    // For "bytes=0-" the first 4,194,304 bytes come from memory and one ranged request fetches
    // 4,194,304 through 99,999,999, making the third provider request.
    EXPECT_TRUE(all.complete()) << curl_easy_strerror(all.code);
    EXPECT_EQ(all.status, 206);
    EXPECT_EQ(all.header("Content-Range"), "bytes 0-99999999/100000000");
    EXPECT_EQ(all.header("Content-Length"), "100000000");
    EXPECT_EQ(all.header("Content-Type"), "video/x-matroska");
    EXPECT_EQ(all.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(has_fixed_headers(all));
    ASSERT_EQ(all.body.size(), 100'000'000u);
    EXPECT_TRUE(is_media(all.body, 0));
    // Frees the 100 MB body.
    all.body.clear();
    auto reqs = h.provider.requests(path);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].range, "bytes=4194304-99999999");

    // Inside the tail: wholly from memory.
    auto tail = testcurl::get(h.proxy_url(address), {.headers = {"Range: bytes=99000000-99000099"}});
    // A range inside the held tail is answered from memory: the request count stays at three.
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("Content-Range"), "bytes 99000000-99000099/100000000");
    EXPECT_TRUE(tail.body.size() == 100 && is_media(tail.body, 99'000'000));
    EXPECT_EQ(h.provider.requests(path).size(), 3u);
    EXPECT_FALSE(dropped) << "memory answers leave parked sessions alone";

    // No Range: the provider is asked, and a stream request clears parked sessions.
    auto direct = testcurl::get(h.proxy_url(address), {.headers = {}, .stop_after = 1000});
    // Without a Range the provider is asked directly, as a fourth request with no Range, and the
    // parked session is dropped; stop_after ends the fetch after 1000 bytes.
    EXPECT_EQ(direct.status, 200);
    reqs = h.provider.requests(path);
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].range, std::nullopt);
    EXPECT_TRUE(dropped);

    // The redacted form replaces the two segments after /movie/ with "***"; each log check below
    // uses it, and the raw segments must not appear anywhere.
    const std::string redacted = h.provider.url("/movie/***/***/100000000.mkv");
    EXPECT_TRUE(testutil::eventually([&] { return h.log().find("helper: media done " + redacted) != std::string::npos; }));
    auto log = h.log();
    EXPECT_NE(log.find("helper: media from memory " + redacted + " range=bytes=0-\n"), std::string::npos) << log;
    EXPECT_NE(log.find("helper: media from memory " + redacted + " range=bytes=99000000-99000099\n"), std::string::npos);
    EXPECT_NE(log.find("helper: media " + redacted + " range=none -> 200 100 MB in "), std::string::npos) << log;
    EXPECT_EQ(log.find("alice7"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cretpw"), std::string::npos) << log;
}

TEST(ProxyRoute, MediaLogLinesAndAnAbandonedTransfer) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    // Credentials in the path and the query must never reach the log.
    const std::string film = h.provider.url("/series/bob99/pw4567/100000000.mp4") + "?token=tk55&username=bob99";
    std::atomic<bool> dropped{false};
    server::park("0123456789abcdef", std::make_unique<Session>(&dropped));
    // The page stops after 1,234,567 bytes, so the provider's 100 MB transfer is abandoned early.
    auto r = testcurl::get(h.proxy_url(film), {.headers = {}, .stop_after = 1'234'567, .keep_body = false});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body_bytes, 1'234'567u);
    EXPECT_TRUE(dropped) << "a /series/ address clears parked sessions before its fetch";

    std::smatch m;
    std::string log;
    // The second group captures the sent megabytes with one decimal place.
    const std::regex done(R"(helper: media done (\S+) range=none -> 200 100 MB in \d+ ms \| sent (\d+\.\d) MB in \d+\.\d s)");
    EXPECT_TRUE(testutil::eventually([&] {
        log = h.log();
        return std::regex_search(log, m, done);
    }, 10s)) << log;
    // At least the 1,234,567 bytes the page took (1.2 MB) must have passed, and less than the
    // whole file.
    if (!m.empty()) {
        double sent = std::stod(m[2]);
        EXPECT_GE(sent, 1.2);
        EXPECT_LT(sent, 100.0) << "the provider's transfer stops when the page goes away";
    }
    EXPECT_NE(log.find("helper: media " + h.provider.url("/series/***/***/100000000.mp4")), std::string::npos) << log;
    // Neither the path segments nor the query values may appear in the log.
    for (const char* secret : {"bob99", "pw4567", "tk55"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;

    // Redirect notes: redirected, then via the cached redirect.
    const std::string moved = h.provider.url("/redirect/1/media/2500000/m.bin");
    // The first pass follows the redirect; the second uses the cached one. Both log lines say "2
    // MB", since 2,500,000 bytes rounds down, while the done line reports "sent 2.5 MB".
    for (int i = 0; i < 2; ++i) {
        auto got = testcurl::get(h.proxy_url(moved), {.headers = {"Range: bytes=0-"}});
        EXPECT_TRUE(got.complete());
        EXPECT_EQ(got.body_bytes, 2'500'000u);
    }
    EXPECT_TRUE(testutil::eventually([&] {
        log = h.log();
        return log.find("/m.bin range=bytes=0- -> 206 2 MB, via cached redirect in ") != std::string::npos;
    })) << log;
    EXPECT_NE(log.find("/m.bin range=bytes=0- -> 206 2 MB, redirected in "), std::string::npos) << log;
    EXPECT_NE(log.find("| sent 2.5 MB in "), std::string::npos) << log;
}

// A provider that fails in the middle: the page gets a 502 or a body cut
// short (never one that looks whole), the helper logs it and goes on, and no
// thread or socket is left behind.
TEST(ProxyFaults, BrokenProvidersEndTheAnswerAndLeakNothing) {
    // healthy is rerun after each fault to show the helper still serves a whole 20,000-byte file.
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::string ok_address = h.provider.url("/media/20000/ok.bin");
    auto healthy = [&] {
        auto r = testcurl::get(h.proxy_url(ok_address));
        return r.complete() && r.status == 200 && r.body == media_bytes(0, 20000);
    };
    ASSERT_TRUE(healthy());
    // Let the first request's threads end before counting.
    std::this_thread::sleep_for(300ms);
    const int threads = testutil::thread_count();
    const int fds = testutil::open_fd_count();

    // may_be_502 marks faults that may fail before any answer is sent; for the others a 502 fails
    // the test, and the body must instead end incomplete.
    struct Case {
        std::string name;
        std::string path;
        bool may_be_502;
        const char* log;  // a line the failure leaves
    } cases[] = {
        {"a reset mid-body", "/media/3000000/reset.bin?reset=1000000", false, "sent "},
        {"a Content-Length larger than the body", "/media/3000000/short.bin?short=500000", false, "sent "},
        {"a corrupt gzip body", "/media/100000/corrupt.bin?corruptgzip=1", true, "corrupt.bin"},
        {"a gzip body cut in half", "/media/3000000/trunc.bin?truncgzip=1", true, "trunc.bin"},
        {"six redirects", "/redirect/6/media/1000/six.bin", true, "helper: could not reach "},
    };
    // Each fault must leave its log text, and a healthy fetch must still work after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = testcurl::get(h.proxy_url(h.provider.url(c.path)), {.headers = {}, .keep_body = false});
        if (r.status == 502) {
            EXPECT_TRUE(c.may_be_502);
        } else {
            EXPECT_FALSE(r.complete()) << "status " << r.status << ", " << r.body_bytes << " bytes";
        }
        EXPECT_TRUE(testutil::eventually([&] { return h.log().find(c.log) != std::string::npos; })) << h.log();
        EXPECT_TRUE(healthy()) << "the helper goes on serving";
    }
    auto log = h.log();
    // The description line of the reset case shows the provider's announced 3 MB, not the bytes
    // actually sent.
    EXPECT_NE(log.find("reset.bin?reset=1000000 range=none -> 200 3 MB in"), std::string::npos) << log;
    EXPECT_NE(log.find("helper: could not reach " + h.provider.url("/redirect/6/media/1000/six.bin")), std::string::npos)
        << log;
    // Within 10 s the thread and descriptor counts must fall back to the baseline or below.
    EXPECT_TRUE(testutil::eventually([&] { return testutil::thread_count() <= threads; }, 10s))
        << testutil::thread_count() << " threads, " << threads << " before";
    EXPECT_TRUE(testutil::eventually([&] { return testutil::open_fd_count() <= fds; }, 10s))
        << testutil::open_fd_count() << " descriptors, " << fds << " before";
}

// The provider sends 1,000,000 bytes, then stays silent for 45,000 ms, longer than the read limit.
TEST(ProxyFaults, AProviderThatStallsPastTheReadLimit) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    // 1 MB, then silence for longer than the client's 30 s read limit.
    const std::string stall = h.provider.url("/media/3000000/stall.bin") + "?stall=1000000&stallms=45000";
    // The 200 has already gone out, so the failure shows only as a body that ends incomplete and
    // short of 3,000,000 bytes.
    auto r = testcurl::get(h.proxy_url(stall), {.headers = {}, .keep_body = false});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete());
    EXPECT_LT(r.body_bytes, 3'000'000u);
    // The line is written once the client's read limit has passed.
    EXPECT_TRUE(testutil::eventually([&] {
        // "sent 1.0 MB in 3x.x s" places the end of the transfer between 30 and 40 s, after the
        // read limit.
        return std::regex_search(h.log(), std::regex(R"(stall\.bin\S* range=none -> 200 3 MB in \d+ ms \| sent 1\.0 MB in 3\d\.\d s)"));
    })) << h.log();
    // A later fetch still gets its full 1000 bytes, so the stall did not block the helper.
    auto after = testcurl::get(h.proxy_url(h.provider.url("/media/1000/after.bin")));
    EXPECT_EQ(after.body, media_bytes(0, 1000));
}
