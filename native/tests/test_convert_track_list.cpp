// The built-in converter's X-Tracks text from the readers' track records.
#include <gtest/gtest.h>

#include "convert/track_list.hpp"

namespace {

// Builds an audio track record holding only the fields the converter reads. By default the track
// is English, marked default and untitled, so each case sets only the parts it varies.
media::Track audio(std::string codec_id, std::uint32_t channels, std::string lang = "eng", bool is_default = true,
                   std::string name = "") {
    media::Track t;
    t.codec_id = std::move(codec_id);
    t.track_type = media::kTrackAudio;
    t.channels = channels;
    t.language = std::move(lang);
    t.flag_default = is_default;
    t.name = std::move(name);
    return t;
}

// The subtitle counterpart of audio(): by default a track is not forced, not default and untitled.
// compressed and strip_prefix keep whatever a fresh Track holds, and the tests set them
// afterwards.
media::Track subtitle(std::string codec_id, std::string lang = "eng", bool forced = false, bool is_default = false,
                      std::string name = "") {
    media::Track t;
    t.codec_id = std::move(codec_id);
    t.track_type = media::kTrackSubtitle;
    t.language = std::move(lang);
    t.flag_forced = forced;
    t.flag_default = is_default;
    t.name = std::move(name);
    return t;
}

}  // namespace

TEST(ConvertTrackList, WholeText) {
    // Two empty lists still give both keys, each with an empty array.
    EXPECT_EQ(convert::tracks_json({}, {}), R"({"audio":[],"subs":[]})");

    // The second track is not default and has a UTF-8 title, which shows that non-ASCII text
    // passes through unescaped.
    std::vector<media::Track> a = {audio("A_AAC", 2), audio("A_AC3", 6, "fra", false, "Français 5.1")};
    std::vector<media::Track> s = {subtitle("S_TEXT/UTF8"), subtitle("S_HDMV/PGS", "ger", true, true, "Forced")};
    // Field order is fixed: lang, codec, layout, default, title for audio, and lang, codec, text,
    // forced, default, title for subtitles. Each array keeps the input order.
    EXPECT_EQ(convert::tracks_json(a, s),
              R"({"audio":[{"lang":"eng","codec":"aac","layout":"stereo","default":true,"title":""},)"
              R"({"lang":"fra","codec":"ac3","layout":"5.1","default":false,"title":"Français 5.1"}],)"
              R"("subs":[{"lang":"eng","codec":"subrip","text":true,"forced":false,"default":false,"title":""},)"
              R"({"lang":"ger","codec":"hdmv_pgs_subtitle","text":false,"forced":true,"default":true,"title":"Forced"}]})");
}

// An id with a suffix after a slash still maps to its base codec: "A_AAC/MPEG4/LC/SBR" gives aac.
// Channel counts 1, 2, 6 and 8 have names. Any other count, 0 included, becomes "N channels".
TEST(ConvertTrackList, AudioCodecAndLayout) {
    struct Case {
        std::string codec_id;
        std::uint32_t channels;
        const char* codec;
        const char* layout;
    } cases[] = {
        {"A_AAC", 1, "aac", "mono"},
        {"A_AAC/MPEG4/LC/SBR", 3, "aac", "3 channels"},
        {"A_AC3", 6, "ac3", "5.1"},
        {"A_AC3/BSID9", 2, "ac3", "stereo"},
        {"A_EAC3", 8, "eac3", "7.1"},
        {"A_MPEG/L3", 0, "mp3", "0 channels"},
        {"A_MPEG/L3", 5, "mp3", "5 channels"},
    };
    // The codec id is streamed into the failure text, so a failing row can be told apart from the
    // others.
    for (const auto& c : cases) {
        EXPECT_EQ(convert::audio_track_json(audio(c.codec_id, c.channels)),
                  std::string(R"({"lang":"eng","codec":")") + c.codec + R"(","layout":")" + c.layout +
                      R"(","default":true,"title":""})")
            << c.codec_id;
    }
}

// Only the listed S_TEXT ids count as text, and only while uncompressed. An unknown id, or a known
// one in other letter case, is copied as the codec with JSON escaping, as the last row shows.
TEST(ConvertTrackList, SubtitleCodecAndText) {
    struct Case {
        std::string codec_id;
        bool compressed;
        const char* codec;
        bool text;
    } cases[] = {
        {"S_VOBSUB", false, "dvd_subtitle", false},
        {"S_HDMV/PGS", false, "hdmv_pgs_subtitle", false},
        {"S_TEXT/UTF8", false, "subrip", true},
        {"S_TEXT/ASCII", false, "subrip", true},
        {"S_TEXT/ASS", false, "ass", true},
        {"S_TEXT/SSA", false, "ssa", true},
        {"S_TEXT/TX3G", false, "mov_text", true},
        {"S_TEXT/WEBVTT", false, "webvtt", true},
        {"S_TEXT/UTF8", true, "subrip", false},  // compressed other than by header stripping
        {"S_TEXT/utf8", false, "S_TEXT/utf8", false},  // ids compare exactly
        {"S_DVBSUB", false, "S_DVBSUB", false},
        {"S_\"odd\\", false, "S_\\\"odd\\\\", false},
    };
    for (const auto& c : cases) {
        auto t = subtitle(c.codec_id);
        // compressed is set here because the helper takes no such argument.
        t.compressed = c.compressed;
        // In every row, is_text_subtitle agrees with the "text" field of the JSON.
        EXPECT_EQ(convert::is_text_subtitle(t), c.text) << c.codec_id;
        EXPECT_EQ(convert::subtitle_track_json(t),
                  std::string(R"({"lang":"eng","codec":")") + c.codec + R"(","text":)" + (c.text ? "true" : "false") +
                      R"(,"forced":false,"default":false,"title":""})")
            << c.codec_id;
    }
    // Header stripping leaves a track uncompressed: it is offered.
    auto stripped = subtitle("S_TEXT/ASS");
    // compressed stays false from the helper. Only strip bytes are set, and the track still counts
    // as text.
    stripped.strip_prefix = {'D', 'i'};
    EXPECT_TRUE(convert::is_text_subtitle(stripped));
}

TEST(ConvertTrackList, TextFieldsAreEscaped) {
    // The language is escaped as well as the title. Tab and newline each become one space, while
    // the apostrophe is left as it is.
    auto a = audio("A_AAC", 2, "e\"n", true, "Director's \"cut\"\tback\\slash\nline");
    EXPECT_EQ(convert::audio_track_json(a),
              R"({"lang":"e\"n","codec":"aac","layout":"stereo","default":true,)"
              R"("title":"Director's \"cut\" back\\slash line"})");
    // The control byte 0x01 becomes a space, and the multi-byte Japanese characters pass through
    // unchanged.
    auto s = subtitle("S_TEXT/UTF8", "jpn", false, false, "日本語\x01");
    EXPECT_EQ(convert::subtitle_track_json(s),
              R"({"lang":"jpn","codec":"subrip","text":true,"forced":false,"default":false,"title":"日本語 "})");
}
