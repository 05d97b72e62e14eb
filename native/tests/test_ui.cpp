// Serving the embedded interface through the real helper on loopback: files
// and their types, the page script, the page log, and bad paths.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "context.hpp"
#include "listening_child.hpp"
#include "server/helper.hpp"
#include "server/ui.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The web build on disk. The tests compare the embedded table and every served body against these
// files, so the table has to match the build exactly.
const fs::path kDist = fs::path(BRELLOWIND_REPO_DIR) / "orlet-player" / "dist";

// A running helper on a free port, logging into a temporary folder. The
// device identifier comes from `machine_id_file` (read once per process).
struct Helper {
    // Set as LOCALAPPDATA before the helper starts, so the helper's log lands in this folder,
    // where log() reads it.
    testutil::TempDir dir;
    // Stays 0 if the start fails. The EXPECT above only records the failure, so later requests
    // then go to port 0 and fail in the test that made them.
    std::uint16_t port = 0;
    // The proxy prefix has the form "/proxy/<token>". token() takes it apart and the page-log
    // route is built from it.
    std::string prefix;
    std::string host;

    // The order matters. LOCALAPPDATA and the machine-id path are set before the start, and port 0
    // lets the system pick any free port. The prefix is read only after a successful start.
    explicit Helper(const fs::path& machine_id_file, UiAssets assets = embedded_ui_assets()) {
        ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
        server::set_machine_id_path(machine_id_file.string());
        auto r = server::start_helper_server_on(testutil::test_app(assets), 0);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        if (r.ok()) port = *r;
        prefix = server::current_proxy_prefix();
        host = "127.0.0.1:" + std::to_string(port);
    }
    // Drops the leading "/proxy/", so a prefix of "/proxy/abc" gives "abc". The page-log address
    // "/__log/abc" uses that token.
    std::string token() const { return prefix.substr(std::string("/proxy/").size()); }
    testutil::RawResponse get(const std::string& target) const { return testutil::http_get(port, target, host); }
    std::string log() const { return testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log"); }

    // POSTs `body` to the page-log route as a beacon would.
    testutil::RawResponse post_log(const std::string& body, bool expect_continue = false) const {
        // The request is written by hand, so the test controls every header. "Connection: close"
        // makes the exchange end when the helper closes its side.
        std::string req = "POST /__log/" + token() + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n";
        // When asked for, the Expect header goes in before the blank line. The body follows in the
        // same buffer, without waiting for an interim answer.
        if (expect_continue) req += "Expect: 100-continue\r\n";
        return testutil::raw_exchange(port, req + "\r\n" + body);
    }
    // The log's lines that begin with "page ", without their time stamps.
    std::vector<std::string> page_lines() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        std::string line;
        // Matches a line of digits, a space, and then the captured "page ..." text. For example,
        // "1712 page console.error: x" gives "page console.error: x". Static, so it is compiled
        // once.
        static const std::regex kLine("^\\d+ (page .*)$");
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_match(line, m, kLine)) out.push_back(m[1]);
        return out;
    }
};

// A path expected not to exist. The helper then has no device identifier, and pages carry no
// device statement.
fs::path no_machine_id() { return "/nonexistent/machine-id"; }

std::string brotli(std::string_view raw) {
    // BrotliEncoderMaxCompressedSize bounds the output, plus 64 spare bytes, so compression cannot
    // fail for lack of room. size goes in as the capacity and comes back as the bytes written.
    std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
    std::size_t size = out.size();
    // Quality 5, default window, generic mode. A failure is only recorded, and the function still
    // returns what it has.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                      reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    // Trims the buffer to the compressed length reported by the encoder.
    out.resize(size);
    return out;
}

// A small table of our own; kept for the life of the process, as the helper is.
UiAssets own_table(std::vector<std::pair<std::string, std::string>> files) {
    // Each UiAsset is built from references into storage. A deque's emplace_back keeps references
    // to earlier elements valid, so tables made before still refer to live strings.
    static std::deque<std::string> storage;
    static std::deque<std::vector<UiAsset>> tables;
    auto& table = tables.emplace_back();
    for (auto& [path, raw] : files) {
        const std::string& p = storage.emplace_back(path);
        // Contents are stored compressed. lookup_asset hands back the plain bytes, which
        // LookupFallbacks shows by comparing them with the raw text.
        const std::string& c = storage.emplace_back(brotli(raw));
        table.push_back(UiAsset{p, c});
    }
    return UiAssets{table};
}

// Matches by suffix, first match wins, and the path must be longer than the extension. So
// "/assets/index-x.js" gives "text/javascript", while an unlisted type gives "?" and fails any
// comparison with a served type.
std::string expected_mime(const std::string& path) {
    static const std::vector<std::pair<std::string, std::string>> kTypes = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ttf", "application/font-sfnt"},
    };
    for (const auto& [ext, mime] : kTypes)
        if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) return mime;
    return "?";
}

// The expected index page. It is read from disk, and its first "</head>" (7 characters) is
// replaced by the whole script. So the script text must supply the closing tag itself.
std::string page_with_script(const Helper& h, const std::optional<std::string>& device) {
    std::string page = testutil::read_file(kDist / "index.html");
    auto at = page.find("</head>");
    EXPECT_NE(at, std::string::npos);
    return page.replace(at, 7, server::page_script(h.prefix, device));
}

}  // namespace

TEST(UiAssets, TheEmbeddedTableIsTheWebBuild) {
    // Every file of dist/ is in the table under its root-relative path, and
    // decompresses to the same bytes.
    const UiAssets table = embedded_ui_assets();
    // Each file becomes "/" plus its path relative to dist, written with '/' separators, the same
    // form the table uses.
    std::set<std::string> in_dist;
    for (const auto& e : fs::recursive_directory_iterator(kDist))
        if (e.is_regular_file()) in_dist.insert("/" + fs::relative(e.path(), kDist).generic_string());
    std::set<std::string> in_table;
    for (const auto& f : table.files) in_table.insert(std::string(f.path));
    EXPECT_EQ(in_table, in_dist);
    // The count pins the build at 12 files. A file added on both sides still fails here.
    EXPECT_EQ(in_table.size(), 12u);
    for (const auto& path : in_dist) {
        auto asset = lookup_asset(table, path);
        ASSERT_TRUE(asset) << path;
        // substr(1) drops the leading '/'. Joining an absolute path onto kDist would replace kDist
        // instead of extending it.
        EXPECT_EQ(asset->bytes, testutil::read_file(kDist / path.substr(1))) << path;
        EXPECT_EQ(asset->mime, expected_mime(path)) << path;
    }
}

TEST(UiAssets, LookupFallbacks) {
    const UiAssets table = own_table({
        {"/index.html", "root page"},
        {"/about.html", "about page"},
        {"/guide/index.html", "guide page"},
        {"/a b.js", "spaced"},
    });
    struct Case {
        std::string path, body, mime;
    };
    // Traced cases: "" and "/" give /index.html. "/about" adds ".html". "/about/" loses its
    // trailing '/' first. "/guide" finds "/guide/index.html". Percent escapes are decoded before
    // lookup. Unknown paths fall back to the root page.
    const std::vector<Case> cases = {
        {"", "root page", "text/html"},
        {"/", "root page", "text/html"},
        {"/index.html", "root page", "text/html"},
        {"/about", "about page", "text/html"},
        {"/about/", "about page", "text/html"},
        {"/guide", "guide page", "text/html"},
        {"/guide/", "guide page", "text/html"},
        {"/a%20b.js", "spaced", "text/javascript"},
        {"/%61bout.html", "about page", "text/html"},
        {"/movies/123", "root page", "text/html"},
        {"/../index.html", "root page", "text/html"},
        {"/about.html//", "root page", "text/html"},  // only one "/" is dropped
    };
    for (const auto& c : cases) {
        auto got = lookup_asset(table, c.path);
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->bytes, c.body) << c.path;
        EXPECT_EQ(got->mime, c.mime) << c.path;
    }
    // Without an /index.html to fall back to, a missing file gives no asset at all.
    EXPECT_FALSE(lookup_asset(own_table({{"/a.js", "x"}}), "/b.js"));
}

// Walks the whole table. Only /index.html gets the script inserted. With no identifier, the script
// has no device statement.
TEST(UiServing, EveryFileWithItsTypeAndNoCache) {
    Helper h(no_machine_id());
    for (const auto& f : embedded_ui_assets().files) {
        const std::string path(f.path);
        auto r = h.get(path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("Content-Type").value_or(""), expected_mime(path)) << path;
        EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache") << path;
        // Content-Length must equal the received body, so the inserted script is counted in the
        // length.
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size())) << path;
        if (path == "/index.html")
            EXPECT_EQ(r.body, page_with_script(h, std::nullopt));
        else
            EXPECT_EQ(r.body, testutil::read_file(kDist / path.substr(1))) << path << " is served without insertion";
    }
}

TEST(UiServing, TheRootAndUnknownPathsGiveThePageWithItsScript) {
    Helper h(no_machine_id());
    // The query string plays no part in the lookup. "/movies/123?x=1" gets the same page as
    // "/movies/123".
    for (const std::string target : {"/", "/movies/123", "/movies/123?x=1", "/index.html", "/series/", "/live/x/y"}) {
        auto r = h.get(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html") << target;
        EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache") << target;
        EXPECT_EQ(r.body, page_with_script(h, std::nullopt)) << target;
    }
}

TEST(UiServing, ThePageScriptWithoutADeviceIdentifier) {
    Helper h(no_machine_id());
    const std::string body = h.get("/").body;
    // Straight from the helper statement to the log script.
    const std::string start = "<script>window.__BRELLOWIND_HELPER__=\"" + h.prefix + "\";(function(){var u=\"/__log/" +
                              h.token() + "\";";
    auto at = body.find("<script>");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(body.substr(at, start.size()), start);
    EXPECT_EQ(body.find("__QUOR_DEVICE_ID__"), std::string::npos);
    // The script takes the place of the first "</head>"; the page's module
    // script before it is deferred, so the globals are set when it runs.
    const std::string head_end = "})();</script></head>";
    // head_end ends in "</head>", so it must start (size − 7) before the first "</head>". For
    // example, with the first "</head>" at 500 and head_end 21 characters long, head_end is found
    // at 486.
    EXPECT_EQ(body.find(head_end), body.find("</head>") - head_end.size() + 7);
}

TEST(UiServing, ThePageScriptWithADeviceIdentifier) {
    testutil::TempDir dir;
    const std::string id = "4f1c2b9e7d6a4c3b8e2f1a0b9c8d7e6f";
    {
        // The leading spaces and the trailing newline are not part of the identifier; the expected
        // start below holds the id without them.
        std::ofstream(dir.path / "machine-id") << "  " << id << "\n";
    }
    Helper h(dir.path / "machine-id");
    const std::string body = h.get("/movies/1").body;
    const std::string start = "<script>window.__BRELLOWIND_HELPER__=\"" + h.prefix + "\";window.__QUOR_DEVICE_ID__=\"" +
                              id + "\";(function(){var u=\"/__log/" + h.token() + "\";";
    auto at = body.find("<script>");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(body.substr(at, start.size()), start);
    // Read once: a changed identifier is not seen by this process.
    {
        // Rewritten after the first page was served. The next page still carries the first id, so
        // the file is not read again for each page.
        std::ofstream(dir.path / "machine-id") << "another\n";
    }
    EXPECT_NE(h.get("/").body.find("window.__QUOR_DEVICE_ID__=\"" + id + "\";"), std::string::npos);
}

TEST(UiServing, OwnPagesWithAndWithoutAHead) {
    const UiAssets table = own_table({
        {"/index.html", "<html><body>no head here</body></html>"},
        {"/two.html", "<head></head><p></head></p>"},
        {"/bad.html", std::string("<p>\xff\xfe ok \xe2\x82</p>")},
    });
    Helper h(no_machine_id(), table);
    // A page with no "</head>" is served exactly as stored, with no script added anywhere.
    auto plain = h.get("/anything");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "<html><body>no head here</body></html>");
    // "/two" reaches "/two.html" through the ".html" fallback.
    auto two = h.get("/two");
    const std::string script = server::page_script(h.prefix, std::nullopt);
    EXPECT_EQ(two.body, "<head>" + script + "<p></head></p>") << "only the first </head> is replaced";
    // Invalid sequences become U+FFFD, also in a page without a head.
    EXPECT_EQ(h.get("/bad.html").body, "<p>\xef\xbf\xbd\xef\xbf\xbd ok \xef\xbf\xbd</p>");
}

TEST(UiServing, NoPageAtAllIsNotFound) {
    // A table with no /index.html. Unknown paths then have no page to fall back to.
    Helper h(no_machine_id(), own_table({{"/app.js", "x"}}));
    auto r = h.get("/missing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=UTF-8");
    // Files that do exist are still served.
    EXPECT_EQ(h.get("/app.js").body, "x");
}

// Every malformed or climbing path either resolves to a table entry or falls back to the page.
// Nothing outside the table is read.
TEST(UiServing, BadPathsNeverLeaveTheTable) {
    Helper h(no_machine_id());
    const std::string page = page_with_script(h, std::nullopt);
    std::string main_script;
    for (const auto& f : embedded_ui_assets().files)
        if (std::regex_match(std::string(f.path), std::regex("/assets/index-.*\\.js"))) main_script = f.path;
    ASSERT_FALSE(main_script.empty());
    const std::string main_bytes = testutil::read_file(kDist / main_script.substr(1));

    struct Case {
        std::string target;
        // Held by pointer, so each case does not copy the page or the main script.
        const std::string* body;  // what must come back
    };
    const std::vector<Case> cases = {
        {"/../../../../etc/passwd", &page},
        {"/assets/../../native/CMakeLists.txt", &page},
        {"/%2e%2e/%2e%2e/etc/passwd", &page},
        {"/..%2f..%2fetc%2fpasswd", &page},
        {"/%2Fetc%2Fpasswd", &page},
        {"/assets/%2e%2e/index.html", &page},
        {"/%00", &page},
        {"/index.html%00.js", &page},
        {"/%ff%fe%fd", &page},
        {"/\xff\xfe", &page},
        {"/%e2%82", &page},
        {"/%zz%", &page},
        {"/" + std::string(30000, 'a'), &page},
        {"/" + std::string(3000, '%') , &page},
        {main_script, &main_bytes},
        {"/%61ssets" + main_script.substr(7), &main_bytes},  // percent-decoded to the real path
    };
    for (const auto& c : cases) {
        auto r = h.get(c.target);
        // The target is cut to 80 characters because some cases are 30000 bytes long.
        EXPECT_EQ(r.status, 200) << c.target.substr(0, 80);
        // EXPECT_TRUE keeps a mismatch from printing both bodies, one of which is the large main
        // script.
        EXPECT_TRUE(r.body == *c.body) << c.target.substr(0, 80);
    }
}

TEST(JsQuote, QuotesAsTheProgramWritesTexts) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"/proxy/0123abcd", "\"/proxy/0123abcd\""},
        {"4f1c2b9e-7d6a-4c3b", "\"4f1c2b9e-7d6a-4c3b\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {std::string("\0" "1", 2), "\"\\u00001\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9" "end", "\"line\\u2028sep\\u2029end\""},
        // Nothing that could end an inline script or read as markup.
        {"</script><!--<b>&amp;", "\"\\u003c/script\\u003e\\u003c!--\\u003cb\\u003e\\u0026amp;\""},
        {"\xc2\x85", "\"\\u{85}\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(server::js_quote(c.in), c.out) << c.in;
}

TEST(PageLogScript, OneLineWithOnePlaceholderAndTheFiveKinds) {
    const std::string_view script = server::page_log_script();
    // Records the script's length in the test report.
    RecordProperty("length", static_cast<int>(script.size()));
    // The script must be one line and hold exactly one LOG_URL placeholder.
    EXPECT_EQ(script.find('\n'), std::string_view::npos);
    auto first = script.find("LOG_URL");
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(script.find("LOG_URL", first + 1), std::string_view::npos);
    for (const char* kind : {"\"error\"", "\"rejection\"", "\"console.\"", "\"start\"", "navigator.sendBeacon",
                             "slice(0,2000)", "unhandledrejection"})
        EXPECT_NE(script.find(kind), std::string_view::npos) << kind;
    // Filling the placeholder with prefix "/proxy/abc" yields the quoted address "/__log/abc",
    // leaving no placeholder behind.
    const std::string filled = server::page_script("/proxy/abc", std::nullopt);
    EXPECT_EQ(filled.find("LOG_URL"), std::string::npos);
    EXPECT_NE(filled.find("var u=\"/__log/abc\""), std::string::npos);
}

TEST(PageLog, ReportsReachTheLog) {
    Helper h(no_machine_id());
    // Repeats a to z until the text reaches 5000 bytes. The log keeps only the first 4096.
    const std::string ascii5000 = [] {
        std::string s;
        for (int i = 0; s.size() < 5000; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }();
    // 4095 ASCII bytes, then "é": the 4096th byte is the first half of it.
    const std::string cut = std::string(4095, 'x') + "\xc3\xa9 more";
    struct Case {
        std::string body;
        bool expect_continue;
        std::string logged;
    };
    // Traced rules: a newline becomes " | ". Text over 4096 bytes is cut. A cut inside a
    // character, invalid bytes, or an empty body each leave a bare "page ". Account segments,
    // credentials, query values and the helper's token become "***". An upper-case scheme is
    // written in lower case.
    const std::vector<Case> cases = {
        {"console.error: [player] it broke", false, "page console.error: [player] it broke"},
        {"console.info: two\nlines", true, "page console.info: two | lines"},
        {ascii5000, false, "page " + ascii5000.substr(0, 4096)},
        {cut, false, "page "},
        {std::string("error: \xff\xfe"), false, "page "},
        {"", false, "page "},
        {"error: Error: load failed for http://prov.example:8080/live/alice/s3cret/1234.ts?token=abc @x.js:3", false,
         "page error: Error: load failed for http://prov.example:8080/live/***/***/1234.ts?token=*** @x.js:3"},
        // The helper's own addresses: the token, and the account inside url.
        {"console.error: [player] http://" + h.host + h.prefix + "?url=http%3A%2F%2Fprov.example%2Flive%2Falice%2Fs3cret%2F9.ts failed",
         false, "page console.error: [player] http://" + h.host + "/proxy/***?url=http%3A%2F%2Fprov.example%2Flive%2F***%2F***%2F9.ts failed"},
        {"rejection: GET " + h.prefix + "?url=HTTP%3A%2F%2Falice%3As3cret%40prov.example%2Falice%2Fs3cret%2F1234 404", false,
         "page rejection: GET /proxy/***?url=http%3A%2F%2F***%3A***%40prov.example%2F***%2F***%2F1234 404"},
        {"console.info: HTTP://prov.example/alice/s3cret/1234.ts", false, "page console.info: http://prov.example/***/***/1234.ts"},
    };
    for (const auto& c : cases) {
        auto r = h.post_log(c.body, c.expect_continue);
        // Each report is answered with 204 and no body, Expect header or not.
        EXPECT_EQ(r.status, 204) << c.logged.substr(0, 60);
        EXPECT_TRUE(r.body.empty());
    }
    auto lines = h.page_lines();
    // One report yields exactly one line, in the order posted. The first 2000 bytes of the log are
    // shown on a mismatch.
    ASSERT_EQ(lines.size(), cases.size()) << h.log().substr(0, 2000);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].logged) << i;
    // The page's account details and the helper's token never reach the file.
    EXPECT_EQ(h.log().find("s3cret"), std::string::npos);
    EXPECT_EQ(h.log().find(h.token()), std::string::npos);
}

TEST(PageLog, AnyMethodAndABodyThatEndsEarly) {
    Helper h(no_machine_id());
    // A GET without a body is an empty report.
    auto r = testutil::http_get(h.port, "/__log/" + h.token(), h.host);
    EXPECT_EQ(r.status, 204);
    // The client promises 100 bytes, sends 10 and goes away: the 10 count.
    {
        int fd = testutil::connect_loopback(h.port);
        ASSERT_GE(fd, 0);
        const std::string req = "POST /__log/" + h.token() + " HTTP/1.1\r\nHost: " + h.host +
                                "\r\nContent-Length: 100\r\n\r\nstart: abc";
        ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        ::shutdown(fd, SHUT_WR);
        char buf[256];
        // Reads until the helper closes, so its handling of the short body is over before the
        // socket is closed.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    }
    // Polls because the log may be written after the answer. The result is two lines: the GET's
    // empty report, then "start: abc".
    ASSERT_TRUE(testutil::eventually([&] { return h.page_lines().size() == 2; })) << h.log();
    EXPECT_EQ(h.page_lines()[0], "page ");
    EXPECT_EQ(h.page_lines()[1], "page start: abc");
}

TEST(UiServing, EveryAnswerSharesOneCopyOfAFile) {
    const UiAssets table = own_table({{"/index.html", "<head></head>page"}, {"/app.js", std::string(4096, 'j')}});
    auto app = testutil::test_app(table);
    // bytes is dereferenced below, so comparing the two lookups compares handles. Both answers
    // share one object.
    auto first = app.asset("/app.js");
    auto second = app.asset("/app.js");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, second->bytes);
    EXPECT_EQ(*first->bytes, std::string(4096, 'j'));
    // The page with its script, too; another script is another page.
    auto html = app.asset("/nothing/here");
    ASSERT_TRUE(html);
    auto page = server::page_with_script(html->bytes, "/proxy/a", std::nullopt);
    // The same page and prefix give back the same handle, whether the page was reached as
    // "/nothing/here" or "/". A different prefix gives a different page.
    EXPECT_EQ(page, server::page_with_script(app.asset("/")->bytes, "/proxy/a", std::nullopt));
    EXPECT_EQ(*page, "<head>" + server::page_script("/proxy/a", std::nullopt) + "page");
    auto other = server::page_with_script(html->bytes, "/proxy/b", std::nullopt);
    EXPECT_NE(page, other);
    EXPECT_EQ(*other, "<head>" + server::page_script("/proxy/b", std::nullopt) + "page");
}

// Resident memory of this process in bytes.
std::size_t resident_bytes() {
    // The second field of statm is the count of resident pages. If the file cannot be read, both
    // fields stay 0 and the result is 0.
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(UiServing, ClientsThatDoNotReadHoldNoCopyOfTheirOwn) {
    // Each of these clients asks for the main script (1.4 MB) and reads
    // nothing, with a small receive window: the answers stay unsent. They
    // must share the one decompressed copy, not hold one each.
    Helper h(no_machine_id());
    std::string main_script;
    for (const auto& f : embedded_ui_assets().files)
        if (std::regex_match(std::string(f.path), std::regex("/assets/index-.*\\.js"))) main_script = f.path;
    ASSERT_FALSE(main_script.empty());
    const std::size_t file_size = testutil::read_file(kDist / main_script.substr(1)).size();
    // The file must exceed 256 KiB, so that per-client copies would clearly show in the memory
    // figures.
    ASSERT_GT(file_size, 256u * 1024);
    // Done before the first count, so the one shared copy is already included in "before".
    ASSERT_EQ(h.get(main_script).status, 200);  // the copy exists before counting

    constexpr int kClients = 120;
    const std::size_t before = resident_bytes();
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // A 4096-byte receive buffer lets the kernel take little of each answer, so most of it
        // stays queued in the helper.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(h.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string req = "GET " + main_script + " HTTP/1.1\r\nHost: " + h.host + "\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        sockets.push_back(fd);
    }
    // Every request has been taken and answered as far as it goes once a
    // further request on a connection of its own is answered in full.
    std::this_thread::sleep_for(1s);
    // An unknown path, so the small page comes back.
    EXPECT_EQ(h.get("/app-is-still-answering").status, 200);
    const std::size_t after = resident_bytes();
    // Resident memory can shrink between the counts; this guards the unsigned subtraction.
    const std::size_t grown = after > before ? after - before : 0;
    // One copy each would be 120 × 1.4 MB; threads and buffers cost far less.
    EXPECT_LT(grown, kClients * file_size / 4) << "grew by " << grown / 1024 << " KiB";
    for (int fd : sockets) ::close(fd);
}

namespace {

// The JavaScript string literal at the start of `text`, decoded, for the
// escapes a string literal may hold; none when it is not one.
std::optional<std::string> js_string_at(std::string_view text) {
    if (text.empty() || text[0] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < text.size();) {
        const char c = text[i++];
        if (c == '"') return out;
        if (c == '\n' || c == '\r') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= text.size()) return std::nullopt;
        const char e = text[i++];
        // The two strings pair by position. For example, 'n' is at index 3 in simple, and index 3
        // of meant is a newline.
        const std::string_view simple = "\"\\/nrtbfv";
        const std::string_view meant = "\"\\/\n\r\t\b\f\v";
        if (auto at = simple.find(e); at != std::string_view::npos) {
            out += meant[at];
            continue;
        }
        if (e != 'u') return std::nullopt;
        std::size_t digits = 4;
        if (i < text.size() && text[i] == '{') {
            const auto close = text.find('}', i);
            if (close == std::string_view::npos) return std::nullopt;
            ++i;
            digits = close - i;
        }
        if (digits == 0 || digits > 6 || i + digits > text.size()) return std::nullopt;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const char h = text[i + k];
            if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
            const bool digit = std::isdigit(static_cast<unsigned char>(h));
            // For a letter, OR with 0x20 gives the lower-case form, so 'B' becomes 'b' and counts
            // 11.
            cp = cp * 16 + static_cast<std::uint32_t>(digit ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        i += digits;
        if (i < text.size() && text[i] == '}') ++i;
        // UTF-8 encoding by size. For example, 0x2028 falls in the three-byte range and becomes E2
        // 80 A8.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // The text ended before a closing quote.
    return std::nullopt;
}

}  // namespace

TEST(UiServing, ANameLikeMarkupStaysTextInThePageScript) {
    // Another program of this user, named to end the page's script early or
    // to make the rest of it read as markup, holds the usual port. As an
    // HTML parser reads the page, the inserted script ends where it was
    // meant to (nothing in it starts markup: no '<' at all), and its string
    // holds the name as it is.
    testutil::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    server::set_machine_id_path(no_machine_id().string());
    for (const char* name : {"<!--<script>", "x</script><!--", "</script><b>", "a&b>c\"d"}) {
        // A child listens on a free loopback port under `name`. The helper is then asked for that
        // port and must take another, which puts the holder's name in the page.
        testutil::ListeningChild holder(testutil::Address::Loopback, name);
        ASSERT_NE(holder.port, 0) << name;
        auto port = server::start_helper_server_on(testutil::test_app(), holder.port);
        ASSERT_TRUE(port.ok()) << name;
        ASSERT_NE(*port, holder.port) << name;
        const std::string page = testutil::http_get(*port, "/", "127.0.0.1:" + std::to_string(*port)).body;

        constexpr std::string_view open = "<script>window.__BRELLOWIND_HELPER__=";
        const auto start = page.find(open);
        ASSERT_NE(start, std::string::npos) << name;
        const auto text_start = start + std::string_view("<script>").size();
        const auto end = page.find("</script></head>", text_start);
        ASSERT_NE(end, std::string::npos) << name;
        const std::string_view text(page.data() + text_start, end - text_start);
        // No '<' inside the script text means no "</script>" or "<!--" can end the script or open
        // markup early.
        EXPECT_EQ(text.find('<'), std::string_view::npos) << name << ": " << text.substr(0, 300);
        EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string_view::npos) << name;
        EXPECT_EQ(text.find("\xe2\x80\xa9"), std::string_view::npos) << name;

        // The helper's global, the name's, and the page log's script after
        // them, whole.
        const auto helper = js_string_at(text.substr(open.size() - std::string_view("<script>").size()));
        EXPECT_EQ(helper, server::current_proxy_prefix()) << name;
        constexpr std::string_view statement = "window.__BRELLOWIND_PORT_HOLDER__=";
        const auto at = text.find(statement);
        ASSERT_NE(at, std::string_view::npos) << name;
        EXPECT_EQ(js_string_at(text.substr(at + statement.size())), std::string(name));
        const std::string_view log_script = server::page_log_script();
        // The script must end with the part of the log script after its 7-character placeholder,
        // unchanged.
        EXPECT_TRUE(text.ends_with(log_script.substr(log_script.find("LOG_URL") + 7))) << name;
    }
}

TEST(UiServing, ThePageIsToldWhenTheUsualPortWasTaken) {
    // Another program holds the port the helper is asked to use first: it
    // takes another one, and the page learns which usual port it lost
    // (the saved sign-in and playlists belong to that origin).
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t taken = ntohs(addr.sin_port);

    testutil::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    server::set_machine_id_path(no_machine_id().string());
    // Asked for the held port, the helper must start elsewhere, and both the page and the log must
    // say so.
    auto port = server::start_helper_server_on(testutil::test_app(), taken);
    ASSERT_TRUE(port.ok());
    EXPECT_NE(*port, taken);
    const std::string host = "127.0.0.1:" + std::to_string(*port);
    const std::string statement = "window.__BRELLOWIND_PORT_TAKEN__=" + std::to_string(taken) + ";";
    const std::string page = testutil::http_get(*port, "/", host).body;
    EXPECT_NE(page.find(statement), std::string::npos);
    // This test program holds it: the page is told its name, to say what
    // to close.
    const std::string holder_statement =
        "window.__BRELLOWIND_PORT_HOLDER__=\"" + std::string(program_invocation_short_name) + "\";";
    EXPECT_NE(page.find(holder_statement), std::string::npos);
    // The helper logs the lost port and the one it used instead.
    EXPECT_NE(testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log")
                  .find("port " + std::to_string(taken) + " was taken; using " + std::to_string(*port)),
              std::string::npos);
    ::close(holder);

    // A helper on the port it was asked for says nothing of the kind.
    Helper h(no_machine_id());
    EXPECT_EQ(h.get("/").body.find("__BRELLOWIND_PORT_TAKEN__"), std::string::npos);
    EXPECT_EQ(h.get("/").body.find("__BRELLOWIND_PORT_HOLDER__"), std::string::npos);
}
