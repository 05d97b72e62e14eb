// The /remux/ protocol pieces both back ends share: reading the query
// numbers, the session identifier, the track list text, the headers and
// the sentences of refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "convert/protocol.hpp"
#include "platform/url.hpp"
#include "server/query.hpp"
#include "server/streams.hpp"
#include "server/upstream.hpp"

using namespace conversion;

namespace {
// Wraps a literal as a present optional, so the cases can tell a present value, even an empty one,
// from an absent one.
std::optional<std::string> v(const char* s) { return std::string(s); }
}  // namespace

// An optional sign, digits, a fraction and an exponent are accepted. Negatives, spaces, hex,
// infinities, NaN, and values that overflow (1e400) or underflow (1e-400) all give 0, the same as
// an absent value.
TEST(ConversionQuery, StartTimeReadsOnlyFiniteNonNegativeDecimals) {
    struct Case {
        std::optional<std::string> value;
        double want;
    } cases[] = {
        {std::nullopt, 0}, {v("90.5"), 90.5}, {v("1e2"), 100},  {v("+3"), 3},     {v("0.25"), 0.25},
        {v("5."), 5},      {v(".5"), 0.5},    {v("2E-1"), 0.2}, {v("-1"), 0},     {v("-0.5"), 0},
        {v("abc"), 0},     {v("inf"), 0},     {v("Infinity"), 0}, {v("NaN"), 0},  {v(""), 0},
        {v(" 5"), 0},      {v("5 "), 0},      {v("1e400"), 0},  {v("1e-400"), 0}, {v("0x10"), 0},
        {v("1e"), 0},      {v("."), 0},       {v("+-1"), 0},    {v("1,5"), 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(start_seconds(c.value), c.want) << c.value.value_or("(absent)");
}

// Unlike start_seconds, there is no fallback: zero, negative, NaN and absent all give nullopt.
TEST(ConversionQuery, LengthIsAPositiveFiniteDecimal) {
    EXPECT_EQ(play_length(v("30")), 30.0);
    EXPECT_EQ(play_length(v("0")), std::nullopt);
    EXPECT_EQ(play_length(v("-5")), std::nullopt);
    EXPECT_EQ(play_length(v("nan")), std::nullopt);
    EXPECT_EQ(play_length(std::nullopt), std::nullopt);
}

// A leading plus and leading zeros are allowed. 4294967295 fits 32 bits, but one more fits only 64
// bits, and 18446744073709551616 fits neither.
TEST(ConversionQuery, UnsignedNumbersAcceptOnlyPlusAndDigitsWithinTheWidth) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> u32;
        std::optional<std::uint64_t> u64;
    } cases[] = {
        {"0", 0, 0},
        {"+2", 2, 2},
        {"007", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", std::nullopt, 4294967296ull},
        {"18446744073709551615", std::nullopt, 18446744073709551615ull},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_u32(c.text), c.u32) << c.text;
        EXPECT_EQ(parse_u64(c.text), c.u64) << c.text;
    }
}

TEST(ConversionQuery, ProviderUrlMustBeginWithLowerCaseHttpOrHttps) {
    // The back ends read `url` with the helper's reader; these are its cases
    // from the protocol.
    EXPECT_EQ(server::provider_url("/remux/t?url=http%3A%2F%2Fp%2Fmovie%2Fu%2Fp%2F1.mkv"), "http://p/movie/u/p/1.mkv");
    EXPECT_EQ(server::provider_url("/remux/t?url=https://p/x.mkv"), "https://p/x.mkv");
    EXPECT_EQ(server::provider_url("/remux/t?url=http://"), "http://");
    EXPECT_EQ(server::provider_url("/remux/t?url=HTTP://p/x.mkv"), std::nullopt);
    EXPECT_EQ(server::provider_url("/remux/t?url=ftp://p/x.mkv"), std::nullopt);
    EXPECT_EQ(server::provider_url("/remux/t?url=+http://p/x.mkv"), std::nullopt);
    EXPECT_EQ(server::provider_url("/remux/t?t=1"), std::nullopt);
}

// The first t (4) wins over the later 9. "a" without '=' gives an empty string, unlike the missing
// p. "%2B1" decodes to "+1", which parse_u32 reads as 1.
TEST(ConversionQuery, KeysAreReadFromTheWholeTargetFirstValueWins) {
    // The handlers read keys with the helper's query reader; these are the
    // protocol's cases for it.
    const std::string target = "/remux/t?t=4&url=http%3A%2F%2Fp%2Fa+b.mkv&t=9&a&s=%2B1";
    EXPECT_EQ(server::query_value(target, "url"), "http://p/a b.mkv");
    EXPECT_EQ(start_seconds(server::query_value(target, "t")), 4);
    EXPECT_EQ(server::query_value(target, "a"), "");
    EXPECT_EQ(parse_u32(*server::query_value(target, "s")), 1u);
    EXPECT_EQ(server::query_value(target, "p"), std::nullopt);
}

// Absent gives 31, but empty gives 0. Items are trimmed of spaces and matched case-sensitively, so
// "AAC", "opus" and the empty item add nothing. "aac eac3" is one unknown item.
TEST(ConversionQuery, AudioFamiliesFromTheCommaList) {
    struct Case {
        std::optional<std::string> value;
        std::uint32_t want;
    } cases[] = {
        {std::nullopt, 31},
        {v(""), 0},
        {v("aac, eac3"), kAudioAac | kAudioEac3},
        {v(" ac3 ,mp3,flac "), kAudioAc3 | kAudioMp3 | kAudioFlac},
        {v("AAC,opus,,aac"), kAudioAac},
        {v("aac eac3"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_mask(c.value), c.want) << c.value.value_or("(absent)");
}

// The set catches duplicates: twenty identifiers must give twenty entries.
TEST(ConversionSession, IdentifiersAre16LowerHexDigitsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto id = new_session_id();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(TrackList, JsonEscapeQuotesBackslashesAndBlanksControls) {
    EXPECT_EQ(json_escape("Dub \"DE\"\tfull"), "Dub \\\"DE\\\" full");
    EXPECT_EQ(json_escape("a\\b\nc\rd\x01\x1f"), "a\\\\b c d  ");
    EXPECT_EQ(json_escape("Fran\xC3\xA7" "ais \x7f/"), "Fran\xC3\xA7" "ais \x7f/");
    EXPECT_EQ(json_escape(""), "");
}

// No whitespace, and keys in fixed order. The three subtitle flags fill text, forced and default
// in that order.
TEST(TrackList, ItemsAndListAreCompactInTheirKeyOrder) {
    auto audio = track_item(audio_item_fields("eng", "aac", "stereo", true), "Main \"mix\"");
    auto sub = track_item(subtitle_item_fields("ger", "subrip", true, true, false), "");
    EXPECT_EQ(audio, R"({"lang":"eng","codec":"aac","layout":"stereo","default":true,"title":"Main \"mix\""})");
    EXPECT_EQ(sub, R"({"lang":"ger","codec":"subrip","text":true,"forced":true,"default":false,"title":""})");
    EXPECT_EQ(track_list({audio, audio}, {}), "{\"audio\":[" + audio + "," + audio + "],\"subs\":[]}");
    EXPECT_EQ(track_list({}, {}), R"({"audio":[],"subs":[]})");
}

// The seven headers come in fixed order. X-Tracks is the JSON form-encoded: space becomes '+', ç
// becomes %C3%A7, and punctuation is percent-escaped, which form_decode reverses exactly.
TEST(SuccessAnswer, HeadersInOrderWithEncodedTracksAndThreeDecimals) {
    const std::string tracks = R"({"audio":[{"lang":"fra","title":"Français 5.1"}],"subs":[]})";
    auto h = success_headers("avc1.64001e,mp4a.40.2", tracks, "0123456789abcdef", 3723.5);
    ASSERT_EQ(h.size(), 7u);
    const char* names[] = {"Content-Type", "Cache-Control", "X-Codecs", "Access-Control-Expose-Headers",
                           "X-Tracks", "X-Session", "X-Duration"};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(h[i].first, names[i]);
    EXPECT_EQ(h[0].second, "video/mp4");
    EXPECT_EQ(h[1].second, "no-store");
    EXPECT_EQ(h[2].second, "avc1.64001e,mp4a.40.2");
    EXPECT_EQ(h[3].second, "X-Codecs, X-Duration, X-Tracks, X-Session");
    EXPECT_EQ(h[4].second,
              "%7B%22audio%22%3A%5B%7B%22lang%22%3A%22fra%22%2C%22title%22%3A%22Fran%C3%A7ais+5.1%22%7D%5D%2C%22subs%22%"
              "3A%5B%5D%7D");
    EXPECT_EQ(platform::url::form_decode("x=" + h[4].second).at(0).second, tracks);
    EXPECT_EQ(h[5].second, "0123456789abcdef");
    EXPECT_EQ(h[6].second, "3723.500");

    // With no duration, X-Duration is left out and X-Session ends the list.
    auto none = success_headers("avc1.64001e", "{}", "0000000000000000", std::nullopt);
    EXPECT_EQ(none.size(), 6u);
    EXPECT_EQ(none.back().first, "X-Session");
    // 20.0215 is written as 20.021, and zero as 0.000, always with three decimals.
    EXPECT_EQ(success_headers("", "{}", "x", 20.0215).back().second, "20.021");
    EXPECT_EQ(success_headers("", "{}", "x", 0.0).back().second, "0.000");
}

TEST(SuccessAnswer, FixedDecimalsRound) {
    // The value is rounded to the given decimals. 7199.6 with none carries up into "7200".
    EXPECT_EQ(fixed_decimals(90.5, 3), "90.500");
    EXPECT_EQ(fixed_decimals(0, 3), "0.000");
    EXPECT_EQ(fixed_decimals(4.4, 0), "4");
    EXPECT_EQ(fixed_decimals(7199.6, 0), "7200");
    // A start the page sends as 1e300 is still written with three decimals
    // (never a bare "0", which would start FFmpeg at the beginning).
    const std::string big = fixed_decimals(1e300, 3);
    // The number is written out in positional form, never in exponent form: 301 digits, a point
    // and three decimals make 305 characters.
    EXPECT_EQ(big.size(), 301u + 4u) << big;
    EXPECT_EQ(big.substr(0, 4), "1000");
    EXPECT_EQ(big.substr(big.size() - 4), ".000");
    const std::string biggest = fixed_decimals(std::numeric_limits<double>::max(), 3);
    // The largest double has 309 integer digits, 313 characters with ".000". Its negative with no
    // decimals is the sign plus 309 digits, 310 characters.
    EXPECT_EQ(biggest.size(), 309u + 4u) << biggest;
    EXPECT_EQ(fixed_decimals(-std::numeric_limits<double>::max(), 0).size(), 310u);
}

// The sentence of a read that failed, by what the provider answered: a
// refusal that outlasted the wait for a one-connection account's previous
// connection names the provider's status.
TEST(ConversionRefusals, SentenceByTheProvidersAnswer) {
    // Appends kPreviousConnectionNote in parentheses to a failure text, the mark of a refusal that
    // outlasted the wait.
    const std::string marked = " (" + std::string(server::kPreviousConnectionNote) + ")";
    // The general refusal sentence, which only the status number varies.
    const auto refused = [](int status) {
        return "Your provider refused this video (error " + std::to_string(status) +
               "). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.";
    };
    struct Case {
        std::string failure;
        std::optional<std::string> sentence;
    } cases[] = {
        {"http://127.0.0.1:9/movie/u/p/f.mkv: status code 403" + marked,
         "Your provider refused this film (error 403). If your account allows one connection at a time, it may "
         "still count the last one: try again in a few seconds."},
        {"http://127.0.0.1:9/f.mkv: status code 458 (redirected from http://127.0.0.1:8/f.mkv)" + marked,
         "Your provider refused this film (error 458). If your account allows one connection at a time, it may "
         "still count the last one: try again in a few seconds."},
        {"http://127.0.0.1:9/f.mkv: status code 403",
         "Your provider doesn't have this video available right now (error 403). Try another version of it, or "
         "try again later."},
        {"http://127.0.0.1:9/f.mkv: status code 429", refused(429)},
        {"http://127.0.0.1:9/f.mkv: status code 509 (redirected from http://127.0.0.1:8/status%20code%20403)",
         refused(509)},
        {"http://127.0.0.1:9/f.mkv: status code 404", std::nullopt},
        {"http://127.0.0.1:9/f.mkv: no data for 30 s", std::nullopt},
        {"", std::nullopt},
    };
    // A marked 403 or 458 gets the one-connection sentence. An unmarked 403 gets "doesn't have",
    // while 429 and 509 get the general refusal. The "status code 403" inside the redirected-from
    // URL is ignored in favour of 509. 404, a timeout and an empty text get no sentence.
    for (const auto& c : cases) EXPECT_EQ(refusal_sentence(c.failure), c.sentence) << c.failure;
}

// Of a conversion's failed reads the one that tells most reaches the page: a
// refusal that outlasted the wait over a refusal with a status, that over
// any other failure; of equals, the first.
TEST(ConversionRefusals, TheMostTellingFailedReadIsKept) {
    // A marked refusal ranks above a plain status refusal, which ranks above any other failure.
    const std::string marked =
        "http://127.0.0.1:9/f.mkv: status code 403 (" + std::string(server::kPreviousConnectionNote) + ")";
    const std::string status = "http://127.0.0.1:9/f.mkv: status code 458";
    const std::string other = "http://127.0.0.1:9/f.mkv: no data for 30 s";
    struct Case {
        const char* what;
        std::vector<std::string> failures;
        std::string kept;
    } cases[] = {
        {"a marked refusal after another failure", {other, status, marked}, marked},
        {"a marked refusal before others", {marked, status, other}, marked},
        {"a refusal with a status after another failure", {other, status}, status},
        {"of equals, the first", {other, other + " again"}, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh StreamReads per case: failure() is empty before any note_failure. Later notes
        // replace the kept one only when they rank higher.
        server::StreamReads reads;
        EXPECT_FALSE(reads.failure());
        for (const auto& f : c.failures) reads.note_failure(f);
        EXPECT_EQ(reads.failure(), c.kept);
    }
}
