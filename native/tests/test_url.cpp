/*
 * Checks the URL module against tables of inputs and expected results, covering serialisation,
 * component fields, default ports, form-encoded queries and plain percent-decoding. Each parse row
 * goes through url::parse. A row with no text must be rejected. Any accepted URL's text must parse
 * again to the same text, so the written form is a fixed point. Form rows check decoding and
 * encoding on one row, but encoding starts from the row's pairs, not from its original query.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace url = platform::url;

namespace {

// One parse row: the raw input bytes and the serialisation expected for them.
struct ParseCase {
    const char* input;
    std::optional<std::string> text;  // none: parsing must fail
};

const ParseCase kParseCases[] = {
    // Case, default ports, empty paths.
    {"HTTP://EXAMPLE.com:80/a", "http://example.com/a"},
    {"http://h", "http://h/"},
    {"http://h:/", "http://h/"},
    {"http://h:0080/x", "http://h/x"},
    {"http://h:08080/x", "http://h:8080/x"},
    {"https://h:443", "https://h/"},
    {"https://h:80/", "https://h:80/"},
    {"ws://h:80/", "ws://h/"},
    {"wss://h:443/", "wss://h/"},
    {"ftp://h:21/", "ftp://h/"},
    {"http://h:65535/", "http://h:65535/"},
    {"foo://Host:80/x", "foo://Host:80/x"},
    // Ports and hosts that do not hold.
    {"http://h:65536/", std::nullopt},
    {"http://h:8a/", std::nullopt},
    {"http://:80/", std::nullopt},
    {"http://", std::nullopt},
    {"http:", std::nullopt},
    {"http://u@/x", std::nullopt},
    {"http://a b/", std::nullopt},
    {"http://[", std::nullopt},
    {"http://[garbage", std::nullopt},
    {"http://[zz]/", std::nullopt},
    {"http://[::1]x/", std::nullopt},
    {"http://[v1.x]/", std::nullopt},
    {"", std::nullopt},
    {"no scheme", std::nullopt},
    {"1http://h/", std::nullopt},
    // IPv6, user info, percent-encoded host.
    {"http://[::1]:8080/x", "http://[::1]:8080/x"},
    {"http://[FE80::1]/", "http://[fe80::1]/"},
    {"http://u:p@h/", "http://u:p@h/"},
    {"http://u:@h/", "http://u@h/"},
    {"http://a@b@h/", "http://a%40b@h/"},
    {"http://ex%41mple.com/", "http://example.com/"},
    // Stripped and removed controls, backslashes, slashes after the scheme.
    {" \t http://h/a\n \x01", "http://h/a"},
    {"ht\ttp://h/\r\nx", "http://h/x"},
    {"http:\\\\h\\a\\b?x\\y#z\\", "http://h/a/b?x\\y#z\\"},
    {"http:h/x", "http://h/x"},
    {"foo:\\x", "foo:\\x"},
    // Each part escapes exactly its own set; "%" is never escaped.
    {"http://h/\xC3\xA4 b", "http://h/%C3%A4%20b"},
    {"http://h/\"<>`{}|^?\"<>`{}|^'#\"<>`{}|^", "http://h/%22%3C%3E%60%7B%7D|%5E?%22%3C%3E`{}|^%27#%22%3C%3E%60{}|^"},
    {"http://h/[a]|b/#|{}[]^", "http://h/[a]|b/#|{}[]^"},
    {"foo://h/?'", "foo://h/?'"},
    {"foo://h/ a|", "foo://h/%20a|"},
    {"http://h/100%", "http://h/100%"},
    {"http://h/p%zz/1.ts?a=%&b=%4#%", "http://h/p%zz/1.ts?a=%&b=%4#%"},
    {"http://h/%41", "http://h/%41"},
    {"http://u[:p]|@h/", "http://u%5B:p%5D%7C@h/"},
    {"http://h/\xFF\xC3", "http://h/%EF%BF%BD%EF%BF%BD"},
    // IPv4 hosts in every form the Standard reads, written dotted.
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0X7F000001/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0177.0.0.1./x", "http://127.0.0.1/x"},
    {"http://%31%32%37.1:8080/", "http://127.0.0.1:8080/"},
    {"http://1.2.65535/", "http://1.2.255.255/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://1.2.3.4x/", "http://1.2.3.4x/"},
    {"http://EXAMPLE.COM./", "http://example.com./"},
    {"http://1.2.3.4.5/", std::nullopt},
    {"http://256.0.0.1/", std::nullopt},
    {"http://1.2.65536/", std::nullopt},
    {"http://4294967296/", std::nullopt},
    {"http://1.2.3.09/", std::nullopt},
    {"http://foo.0x/", std::nullopt},
    {"foo://127.1/", "foo://127.1/"},
    // IPv6 hosts, written in their shortest form.
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
    {"http://[1:0:0:2:0:0:3:0]/", "http://[1::2:0:0:3:0]/"},
    {"http://[::1.2.3]/", std::nullopt},
    {"http://[1::2::3]/", std::nullopt},
    {"http://[::01.2.3.4]/", std::nullopt},
    // Names beyond ASCII in their IDNA form; opaque hosts as written.
    {"http://B\xC3\x9C" "CHER.de/", "http://xn--bcher-kva.de/"},
    {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
    {"foo://ex%41mple/", "foo://ex%41mple/"},
    // Dot segments.
    {"http://h/a/./b/../c", "http://h/a/c"},
    {"http://h/a/%2E%2e/b/.", "http://h/b/"},
    // Query and fragment stay even when empty.
    {"http://h/?", "http://h/?"},
    {"http://h/#", "http://h/#"},
    {"http://h/p?a=1&b=2#f", "http://h/p?a=1&b=2#f"},
    // Other schemes.
    {"about:blank", "about:blank"},
    {"mailto:x@y", "mailto:x@y"},
    {"data:text/plain,hi", "data:text/plain,hi"},
    {"blob:http://a/b", "blob:http://a/b"},
    {"file:///x", "file:///x"},
    {"file://localhost/x", "file:///x"},
    {"file:/x", "file:///x"},
    {"file://h:1/x", std::nullopt},
    {"foo://", "foo://"},
    {"foo:/.//x", "foo:/.//x"},
};

// Inputs and their serialisations as the URL Standard gives them.
TEST(Url, ParseAndSerialise) {
    // Presence is checked with ASSERT so the loop stops before dereferencing an absent expected
    // text when parsing succeeded where it should have failed.
    for (const auto& c : kParseCases) {
        auto u = url::parse(c.input);
        ASSERT_EQ(u.has_value(), c.text.has_value()) << c.input;
        if (u) {
            EXPECT_EQ(u->text(), *c.text) << c.input;
            // What we write reads back the same.
            auto again = url::parse(u->text());
            ASSERT_TRUE(again) << c.input;
            EXPECT_EQ(again->text(), *c.text) << c.input;
        }
    }
}

TEST(Url, Components) {
    // Scheme and host come back lowercased, while 8080 is kept because it is not the http default.
    // User and password stay together in userinfo as one "u:p" string.
    auto u = url::parse("HTTP://u:p@Example.COM:8080/p?q#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_TRUE(u->has_userinfo);
    EXPECT_EQ(u->userinfo, "u:p");
    EXPECT_TRUE(u->has_authority);
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, std::optional<std::uint16_t>(8080));
    EXPECT_EQ(u->path, "/p");
    // Query and fragment are optionals, so an empty "?" or "#" stays distinct from none.
    EXPECT_EQ(u->query, std::optional<std::string>("q"));
    EXPECT_EQ(u->fragment, std::optional<std::string>("f"));

    // An opaque URL has no authority, and its path is the text after the colon with no leading
    // slash. "foo:/x" shows that a path starting with "/" counts as hierarchical even without an
    // authority.
    auto opaque = url::parse("about:blank");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->has_authority);
    EXPECT_FALSE(opaque->hierarchical_path());
    EXPECT_EQ(opaque->path, "blank");
    EXPECT_FALSE(opaque->query);
    EXPECT_TRUE(url::parse("foo:/x")->hierarchical_path());
}

TEST(Url, DefaultPort) {
    // Only the five special schemes shown map to a port; "file" and unknown schemes give none.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", std::nullopt}, {"foo", std::nullopt},
    };
    for (const auto& [scheme, port] : cases) EXPECT_EQ(url::default_port(scheme), port) << scheme;
}

struct FormCase {
    const char* query;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* encoded;  // form_encode(pairs)
};

// Decoding splits on "&", drops empty pieces and splits each piece at its first "=". Both "+" and
// "%20" become a space, which encoding writes back as "+", so the two "q" rows encode alike.
// Broken escapes stay literal, and their "%" is then written as "%25". In the "k" row, "*-._" pass
// through while "~", "!" and "/" are escaped.
const FormCase kFormCases[] = {
    {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
    {"&&a=1&&", {{"a", "1"}}, "a=1"},
    {"x", {{"x", ""}}, "x="},
    {"=v", {{"", "v"}}, "=v"},
    {"q=a%20b", {{"q", "a b"}}, "q=a+b"},
    {"q=a+b", {{"q", "a b"}}, "q=a+b"},
    {"a=b=c", {{"a", "b=c"}}, "a=b%3Dc"},
    {"bad=%zz%4", {{"bad", "%zz%4"}}, "bad=%25zz%254"},
    {"u=%c3%a4", {{"u", "\xC3\xA4"}}, "u=%C3%A4"},
    // Bytes that are no UTF-8 decode to U+FFFD.
    {"u=%ff&%c3=x%e2%82", {{"u", "\xEF\xBF\xBD"}, {"\xEF\xBF\xBD", "x\xEF\xBF\xBD"}}, "u=%EF%BF%BD&%EF%BF%BD=x%EF%BF%BD"},
    {"%41=%6a", {{"A", "j"}}, "A=j"},
    {"k=*-._~!/", {{"k", "*-._~!/"}}, "k=*-._%7E%21%2F"},
    {"", {}, ""},
};

TEST(Url, FormDecodeAndEncode) {
    for (const auto& c : kFormCases) {
        EXPECT_EQ(url::form_decode(c.query), c.pairs) << c.query;
        EXPECT_EQ(url::form_encode(c.pairs), c.encoded) << c.query;
    }
    // The append form writes after what `out` already holds. "&" becomes "%26" so the value cannot
    // split a pair.
    std::string out = "x";
    url::form_encode_append(out, "a b&");
    EXPECT_EQ(out, "xa+b%26");
}

TEST(Url, PercentDecode) {
    // Unlike form decoding, "+" stays "+" and the decoded bytes are not checked as UTF-8, so
    // "%e4%C3" yields two raw bytes. Hex digits match in either case.
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"}, {"a+b", "a+b"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%e4%C3", "\xE4\xC3"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url::percent_decode(in), out) << in;
}

}  // namespace
