// The built-in converter's engine on frames made in the test: WebVTT cues,
// the pump's cuts, stop limit and caps, the fragment builder's times, the
// audio clock, and the refusals and retry of the preparation.
#include <gtest/gtest.h>

#include <deque>
#include <numeric>

#include "convert/fragment_builder.hpp"
#include "convert/preparation.hpp"
#include "convert/pump.hpp"
#include "convert/webvtt_cues.hpp"
#include "box_bytes.hpp"
#include "ebml_builder.hpp"
#include "memory_source.hpp"
#include "mkv/mkv.hpp"
#include "mp4/fragment.hpp"

using convert::ConvertSession;
using media::Frame;

namespace {

class ListFrames final : public media::FrameSource {
public:
    explicit ListFrames(std::deque<Frame> frames) : frames_(std::move(frames)) {}
    media::Result<std::optional<Frame>> next_frame() override {
        ++calls;
        if (frames_.empty()) {
            if (fail_at_end) return util::Error("status code 500");
            return std::optional<Frame>();
        }
        Frame f = std::move(frames_.front());
        frames_.pop_front();
        return std::optional<Frame>(std::move(f));
    }
    int calls = 0;
    bool fail_at_end = false;

private:
    std::deque<Frame> frames_;
};

Frame frame(std::uint64_t track, std::int64_t ts, bool key, std::size_t size = 10, std::uint8_t fill = 0) {
    Frame f;
    f.track = track;
    f.timestamp = ts;
    f.keyframe = key;
    f.data.assign(size, fill);
    return f;
}

// A session over frames in milliseconds: video track 1, AAC 48 kHz track 2.
std::unique_ptr<ConvertSession> session_over(std::deque<Frame> frames, bool with_audio = true) {
    auto s = std::make_unique<ConvertSession>();
    s->tick_ns = 1'000'000;
    s->video_number = 1;
    s->frames = std::make_unique<ListFrames>(std::move(frames));
    if (with_audio) {
        convert::AudioState a;
        a.number = 2;
        a.kind = convert::AudioKind::Aac;
        a.samples_per_frame = 1024;
        a.init = mp4::InitTrack{mp4::Aac{{0x11, 0x90}}, 2, 48000, 48000, 0, 0, 2};
        s->audio = std::move(a);
    }
    return s;
}

}  // namespace

TEST(ConvertCues, LinesAssTextAndTimes) {
    EXPECT_EQ(convert::cue_lines("one\r\n  \ntwo \t\n\nthree\r"), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(convert::cue_lines("end\xE2\x80\x83"), (std::vector<std::string>{"end"}));  // em space trimmed
    EXPECT_EQ(convert::ass_dialogue_text("0,0,Default,,0,0,0,,{\\i1}Hello\\Nworld"), "Hello\nworld");
    EXPECT_EQ(convert::ass_dialogue_text("0,0,Default,,0,0,0,a,b} & <c>\\hx\\n{x"), "b} &amp; &lt;c> x\n");
    EXPECT_EQ(convert::ass_dialogue_text("0,0,Default,,0,0,0"), "");
    EXPECT_EQ(convert::vtt_time(3'725'500), "01:02:05.500");
    EXPECT_EQ(convert::vtt_time(360'000'000), "100:00:00.000");
    EXPECT_EQ(convert::vtt_time(-3), "00:00:00.000");

    Frame f = frame(3, 3725500, true);
    std::string text = "Line one\r\nLine two\r\n";
    f.data.assign(text.begin(), text.end());
    f.duration = 2000;
    EXPECT_EQ(convert::cue_block(f, 1'000'000, false), "01:02:05.500 --> 01:02:07.500\nLine one\nLine two\n\n");
    f.duration.reset();
    EXPECT_EQ(convert::cue_block(f, 1'000'000, false), "01:02:05.500 --> 01:02:09.500\nLine one\nLine two\n\n");
    f.timestamp = -1;
    EXPECT_EQ(convert::cue_block(f, 1'000'000, false), std::nullopt);
    f.timestamp = 0;
    text = "0,0,Default,,0,0,0,{\\b1}";  // only an override block: no text
    f.data.assign(text.begin(), text.end());
    EXPECT_EQ(convert::cue_block(f, 1'000'000, true), std::nullopt);
}

TEST(ConvertCues, TimesAreTheExactProductRoundedToMilliseconds) {
    // Times worked out by hand: tick_ns × timestamp nanoseconds, rounded to
    // whole milliseconds, halves away from zero. The first rows lie on a
    // half millisecond, where a product taken in floating point lands below.
    struct Case {
        std::uint64_t tick_ns;
        std::int64_t ts;
        std::optional<std::uint64_t> duration;
        std::string times;
    };
    const std::vector<Case> cases = {
        {100'000, 40'405, 10'000, "00:00:04.041 --> 00:00:05.041"},  // 4040.5 ms, 1000 ms long
        {1'000, 100'500, {}, "00:00:00.101 --> 00:00:04.101"},        // 100.5 ms, 4 s without a duration
        {500'000, 4'047, 3, "00:00:02.024 --> 00:00:02.025"},         // 2023.5 ms to 2025 ms
        {1'000'000, 3'725'500, 2'000, "01:02:05.500 --> 01:02:07.500"},
        {11, 45'454'545, 1, "00:00:00.500 --> 00:00:00.500"},         // 499,999,995 ns; 500,000,006 ns
        {41'708'333, 86'400, 1, "01:00:03.600 --> 01:00:03.642"},     // 3,603,599,971,200 ns; +41,708,333
        {1'000'000'000, 360'000, {}, "100:00:00.000 --> 100:00:04.000"},
    };
    for (const auto& c : cases) {
        Frame f = frame(3, c.ts, true);
        f.data = {'x'};
        f.duration = c.duration;
        EXPECT_EQ(convert::cue_block(f, c.tick_ns, false), c.times + "\nx\n\n") << c.tick_ns << " " << c.ts;
    }
}

// Nanosecond ticks whose 90 kHz time is exactly `p`.
std::int64_t ns_of(std::int64_t p) { return (p * 100000 + 8) / 9; }

TEST(ConvertBuilder, VideoDecodeTimesAndDurations) {
    struct Case {
        std::vector<std::int64_t> pts;  // 90 kHz
        std::optional<std::int64_t> next_dts, next_pts;
        std::uint64_t default_ns;
        std::vector<std::uint32_t> durations;
        std::vector<std::int32_t> offsets;
        std::int64_t base;
    };
    const std::vector<Case> cases = {
        {{0, 3003, 1501}, {}, 4504, 0, {1501, 1502, 1501}, {0, 1502, -1502}, 0},  // a B-frame last
        {{100, 100}, {}, {}, 0, {1, 3754}, {0, -1}, 100},                          // two frames at one time
        {{9000, 12000}, 9001, {}, 41'708'333, {2999, 3753}, {-1, 0}, 9001},        // after a sample ending at 9001
        {{9000, 12000}, 8000, {}, 41'708'333, {3000, 3753}, {0, 0}, 9000},         // no gap is filled
        {{0, 3000}, {}, 3000, 0, {3000, 3754}, {0, 0}, 0},  // the next frame is not later: default duration
    };
    for (const auto& c : cases) {
        std::vector<Frame> frames;
        for (auto p : c.pts) frames.push_back(frame(1, ns_of(p), frames.empty(), 3, static_cast<std::uint8_t>(p)));
        std::optional<std::int64_t> last = c.next_dts;
        std::optional<std::int64_t> next;
        if (c.next_pts) next = *c.next_pts;
        auto t = convert::video_fragment_track(std::move(frames), next, c.default_ns, 1, last);
        SCOPED_TRACE(testing::PrintToString(c.pts));
        ASSERT_EQ(t.samples.size(), c.pts.size());
        for (std::size_t i = 0; i < c.pts.size(); ++i) {
            EXPECT_EQ(t.samples[i].duration, c.durations[i]) << i;
            EXPECT_EQ(t.samples[i].composition_offset, c.offsets[i]) << i;
            EXPECT_EQ(t.samples[i].keyframe, i == 0);
            EXPECT_EQ(t.data[3 * i], static_cast<std::uint8_t>(c.pts[i]));  // bytes in the order received
        }
        EXPECT_EQ(t.base_decode_time, static_cast<std::uint64_t>(c.base));
        EXPECT_EQ(t.track_id, 1u);
        std::int64_t end = c.base;
        for (const auto& sample : t.samples) end += sample.duration;
        EXPECT_EQ(last, end);  // where the next fragment's video starts
    }
}

TEST(ConvertBuilder, TimesAtTheEndsOfTheRangeSaturate) {
    // A damaged file's timestamps: the durations stay within their field.
    std::vector<Frame> frames = {frame(1, INT64_MAX, true), frame(1, INT64_MIN, false)};
    std::optional<std::int64_t> last;
    auto t = convert::video_fragment_track(std::move(frames), std::nullopt, 0, 1'000'000, last);
    ASSERT_EQ(t.samples.size(), 2u);
    // Decode times in receiving order: the smallest first, then the largest.
    EXPECT_EQ(t.samples[0].duration, 4294967295u);
    EXPECT_EQ(t.samples[1].duration, 1u);
    EXPECT_EQ(t.samples[0].composition_offset, INT32_MAX);
    EXPECT_EQ(t.samples[1].composition_offset, INT32_MIN);
    EXPECT_EQ(last, INT64_MAX);
}

TEST(ConvertBuilder, TicksOfAnyScaleConvertWithoutOverflow) {
    struct Case {
        std::int64_t ticks;
        std::uint64_t tick_ns, timescale;
        std::int64_t want;
    };
    for (const auto& c : std::vector<Case>{
             {3600, 1'000'000'000, 90000, 324'000'000},                  // an hour in seconds
             {1, 11, 90000, 0},                                           // truncated toward zero
             {-1, 1'000'000, 48000, -48},
             {INT64_MAX, UINT64_MAX, 90000, INT64_MAX},                   // saturates
             {INT64_MIN, UINT64_MAX, 90000, INT64_MIN},
             {-1, UINT64_MAX, 90000, -1'660'206'966'633'859},             // large but in range
         }) {
        EXPECT_EQ(convert::ticks_to_timescale(c.ticks, c.tick_ns, c.timescale), c.want) << c.ticks << " " << c.tick_ns;
    }
}

TEST(ConvertBuilder, AudioClockFollowsTheSourceBeyondATwentiethOfASecond) {
    // 48 kHz AAC, millisecond ticks: the previous fragment's audio ended at
    // sample 96000 (2 s); the next frames are expected at 96500 and 99000.
    for (auto [ms, base] : {std::pair<std::int64_t, std::uint64_t>{2010, 96000}, {2062, 98976}}) {
        auto s = session_over({});
        s->audio->audio_time = 96000;
        s->audio->pending_audio = {frame(2, ms, true, 5), frame(2, ms + 21, true, 6)};
        auto bytes = convert::build_fragment(*s);
        ASSERT_TRUE(bytes.ok());
        EXPECT_FALSE(bytes->empty());
        EXPECT_EQ(s->fragment_seq, 1u);
        EXPECT_EQ(*s->audio->audio_time, static_cast<std::int64_t>(base + 2048)) << ms;
    }
    // A pending configuration: the frames are dropped and nothing is written.
    auto s = session_over({});
    s->audio->init.reset();
    s->audio->pending_audio = {frame(2, 0, true)};
    auto bytes = convert::build_fragment(*s);
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(bytes->empty());
    EXPECT_TRUE(s->audio->pending_audio.empty());
    EXPECT_EQ(s->fragment_seq, 0u);
}

TEST(ConvertPump, AdtsAndMp3Headers) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::size_t out_size;
    };
    std::vector<std::uint8_t> crc(9, 0), plain(200, 0), seven(7, 0);
    crc[0] = plain[0] = seven[0] = 0xFF;
    crc[1] = 0xF0;                  // lowest bit 0: a CRC follows, 9 bytes of header
    plain[1] = seven[1] = 0xF1;     // no CRC, 7 bytes
    for (auto [in, out] : std::vector<Case>{{crc, 0}, {plain, 193}, {seven, 7}}) {
        media::Bytes b(in.begin(), in.end());
        convert::strip_adts(b);
        EXPECT_EQ(b.size(), out);
    }
    // MPEG-1 layer III 44.1 kHz stereo; MPEG-2 at 24 kHz mono; MPEG-2.5; the reserved version and rate.
    auto mp3 = [](std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) { return convert::mp3_config({0xFF, b1, b2, b3}); };
    auto m1 = mp3(0xFB, 0x90, 0x44);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->sample_rate, 44100u);
    EXPECT_EQ(m1->channels, 2);
    EXPECT_EQ(m1->samples_per_frame, 1152u);
    auto m2 = mp3(0xF3, 0x84, 0xC4);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->sample_rate, 24000u);
    EXPECT_EQ(m2->channels, 1);
    EXPECT_EQ(m2->samples_per_frame, 576u);
    EXPECT_EQ(mp3(0xE3, 0x88, 0)->sample_rate, 8000u);
    EXPECT_FALSE(mp3(0xEB, 0x80, 0));  // version bits 01
    EXPECT_FALSE(mp3(0xFB, 0x8C, 0));  // rate index 3
}

TEST(ConvertPump, CutsAtKeyFramesAfterASecondAndStopsAtTheLimit) {
    // 25 frames/s, a key frame every 0.5 s, audio every 21 ms, for 4 s.
    std::deque<Frame> frames = {frame(1, -40, false)};  // before the first key frame: dropped
    frames.push_back(frame(2, -20, true));             // audio before the picture: dropped
    for (std::int64_t ms = 0; ms < 4000; ms += 40) {
        frames.push_back(frame(1, ms, ms % 500 == 0));
        frames.push_back(frame(2, ms, true));
    }
    auto s = session_over(frames);
    s->stop_limit = 2500;  // ms
    std::vector<std::int64_t> first_of_fragment;
    for (;;) {
        auto ready = convert::pump_blocks(*s);
        ASSERT_TRUE(ready.ok());
        if (!*ready) break;
        first_of_fragment.push_back(s->pending_video.front().timestamp);
        auto bytes = convert::build_fragment(*s);
        ASSERT_TRUE(bytes.ok());
    }
    EXPECT_EQ(first_of_fragment, (std::vector<std::int64_t>{0, 1000, 2000}));
    EXPECT_TRUE(s->finished);
    ASSERT_TRUE(s->stashed_frame);
    EXPECT_EQ(s->stashed_frame->timestamp, 3000);  // the first key frame at or after 2.5 s
    EXPECT_EQ(s->fragment_seq, 3u);
    // A finished session reads nothing more.
    const int calls = static_cast<ListFrames&>(*s->frames).calls;
    EXPECT_FALSE(convert::pump_blocks(*s).value());
    EXPECT_EQ(static_cast<ListFrames&>(*s->frames).calls, calls);
    // Continued: from the stashed key frame to the end.
    s->finished = false;
    s->stop_limit.reset();
    std::vector<std::int64_t> rest;
    while (convert::pump_blocks(*s).value()) {
        rest.push_back(s->pending_video.front().timestamp);
        ASSERT_TRUE(convert::build_fragment(*s).ok());
    }
    EXPECT_EQ(rest, (std::vector<std::int64_t>{3000}));
    EXPECT_EQ(s->fragment_seq, 4u);
}

TEST(ConvertPump, RareKeyFramesAreCutByTimeAndSize) {
    // One key frame, then 40 s at 25 frames/s: cut at least every 10 s.
    std::deque<Frame> slow;
    for (std::int64_t ms = 0; ms < 40000; ms += 40) slow.push_back(frame(1, ms, ms == 0));
    auto s = session_over(slow, false);
    int fragments = 0;
    while (convert::pump_blocks(*s).value()) {
        const auto span = s->pending_video.back().timestamp - s->pending_video.front().timestamp;
        EXPECT_LT(span, 10000);
        ASSERT_TRUE(convert::build_fragment(*s).ok());
        ++fragments;
    }
    EXPECT_EQ(fragments, 4);

    // Large frames: no fragment passes the byte cap, so no size field wraps.
    std::deque<Frame> big;
    for (std::int64_t ms = 0; ms < 2000; ms += 40) big.push_back(frame(1, ms, ms == 0, 3 * 1024 * 1024));
    s = session_over(big, false);
    std::uint64_t frames_out = 0;
    while (convert::pump_blocks(*s).value()) {
        EXPECT_LE(s->pending_video_cost, convert::kMaxFragmentBytes);
        frames_out += s->pending_video.size();
        auto bytes = convert::build_fragment(*s);
        ASSERT_TRUE(bytes.ok());
        EXPECT_LE(bytes->size(), convert::kMaxFragmentBytes + 4096);
    }
    EXPECT_EQ(frames_out, 50u);
}

TEST(ConvertPump, SourceFailureKeepsWhatIsPending) {
    std::deque<Frame> frames = {frame(1, 0, true), frame(1, 40, false)};
    auto s = session_over(frames, false);
    static_cast<ListFrames&>(*s->frames).fail_at_end = true;
    auto r = convert::pump_blocks(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "status code 500");
    EXPECT_EQ(s->pending_video.size(), 2u);
}

TEST(ConvertPreparation, OpenFailuresRetryOnceUnlessRefusedFor403Or404) {
    struct Case {
        std::string error;
        std::size_t opens;
        std::string message;
    };
    const auto refused = [](int status) {
        return "Your provider refused this video (error " + std::to_string(status) +
               "). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.";
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9/f.mkv: status code 404", 1, "This video could not be converted."},
        {"http://127.0.0.1:9/f.mkv: status code 403", 1,
         "Your provider doesn't have this video available right now (error 403). Try another version of it, or try "
         "again later."},
        {"http://127.0.0.1:9/f.mkv: status code 429", 2, refused(429)},
        {"http://127.0.0.1:9/f.mkv: status code 458", 2, refused(458)},
        // A 429 or 509 that said when to come back (Retry-After) is told at once.
        {"http://127.0.0.1:9/f.mkv: status code 429 (the provider says when to come back)", 1, refused(429)},
        {"http://127.0.0.1:9/f.mkv: status code 509 (the provider says when to come back)", 1, refused(509)},
        {"connection refused", 2, "This video could not be converted."},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<testutil::MemorySource>("");
        source->plan = [&](std::size_t) { return testutil::MemorySource::Plan::refuse(c.error); };
        std::vector<std::chrono::milliseconds> pauses;
        convert::PrepareOptions options;
        options.sleep = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
        options.side_files = false;
        auto prepared = convert::prepare_conversion(source, "http://127.0.0.1:9/f.mkv", {}, options);
        auto* error = std::get_if<convert::ConvertError>(&prepared);
        ASSERT_TRUE(error) << c.error;
        EXPECT_EQ(error->detail, c.error);
        EXPECT_EQ(error->message, c.message);
        EXPECT_EQ(source->opens.size(), c.opens) << c.error;
        if (c.opens == 2) {
            EXPECT_EQ(pauses.front(), std::chrono::milliseconds(1500));
        }
    }
}

TEST(ConvertPreparation, AacConfigurationAndNames) {
    media::Track t;
    t.codec_id = "A_AAC";
    t.sampling_frequency = 48000;
    t.channels = 6;
    auto c = convert::aac_config(t);
    EXPECT_EQ(c.config, (media::Bytes{0x11, 0xB0}));
    EXPECT_EQ(c.sample_rate, 48000u);
    t.sampling_frequency = 50000;
    EXPECT_EQ(convert::aac_config(t).sample_rate, 48000u);  // index 3
    t.codec_id = "A_AAC/MPEG4/MAIN";
    t.sampling_frequency = 44100;
    t.channels = 9;
    EXPECT_EQ(convert::aac_config(t).config, (media::Bytes{0x0A, 0x38}));  // main, index 4, 7 channels
    t.codec_private = {0x12, 0x10};
    EXPECT_EQ(convert::aac_config(t).config, t.codec_private);
    EXPECT_EQ(convert::aac_config(t).sample_rate, 44100u);

    EXPECT_TRUE(convert::is_matroska("http://h/a/FILM.MKV?x=1.mp4"));
    EXPECT_FALSE(convert::is_mp4_family("http://h/a/FILM.MKV?x=1.mp4"));
    EXPECT_TRUE(convert::is_mp4_family("http://h/a/b.Mov"));
    EXPECT_FALSE(convert::is_matroska("http://h/a/film.avi"));
}

namespace {

std::uint64_t be_at(const std::vector<std::uint8_t>& b, std::size_t at, int len) {
    std::uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = v << 8 | b.at(at + i);
    return v;
}

// The video track of a fragment as written: base decode time, and each
// sample's duration and composition offset.
struct VideoRun {
    std::uint64_t base = 0;
    std::vector<std::uint32_t> durations;
    std::vector<std::int32_t> offsets;
};
VideoRun video_run(const std::vector<std::uint8_t>& fragment) {
    VideoRun r;
    auto tfdt = box_bytes::find(fragment, "moof/traf#0/tfdt");
    auto trun = box_bytes::find(fragment, "moof/traf#0/trun");
    if (!tfdt || !trun) return r;
    r.base = be_at(*tfdt, 12, 8);  // version 1: 64 bits
    const auto count = be_at(*trun, 12, 4);
    // data offset, then duration, size, flags, composition offset per sample
    for (std::size_t i = 0, at = 20; i < count; ++i, at += 16) {
        r.durations.push_back(static_cast<std::uint32_t>(be_at(*trun, at, 4)));
        r.offsets.push_back(static_cast<std::int32_t>(be_at(*trun, at + 12, 4)));
    }
    return r;
}

}  // namespace

TEST(ConvertBuilder, CutsByTheCapsLeaveNoOverlapBetweenFragments) {
    // 25 frames/s with B-frames (shown I0 B1 B2 P3 B4 B5 P6 ..., stored
    // I0 P3 B1 B2 P6 B4 B5 ...) and one key frame: the 10 s cap cuts inside
    // a group, before a P-frame whose B-frames follow it into the next
    // fragment. Each sample lasts up to the next one's decode time, across
    // the cut too, and every frame keeps its presentation time.
    std::deque<Frame> frames = {frame(1, 0, true)};
    for (std::int64_t g = 0; g * 3 + 3 < 600; ++g)
        for (std::int64_t shown : {g * 3 + 3, g * 3 + 1, g * 3 + 2}) frames.push_back(frame(1, shown * 40, false));
    std::vector<std::int64_t> stored_pts;
    for (const auto& f : frames) stored_pts.push_back(f.timestamp * 90);
    auto s = session_over(frames, false);
    std::vector<VideoRun> runs;
    while (convert::pump_blocks(*s).value()) {
        auto bytes = convert::build_fragment(*s);
        ASSERT_TRUE(bytes.ok());
        runs.push_back(video_run(*bytes));
    }
    ASSERT_GE(runs.size(), 2u);
    std::size_t k = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        std::uint64_t dts = runs[r].base;
        if (r) {
            EXPECT_EQ(runs[r].base, runs[r - 1].base + std::accumulate(runs[r - 1].durations.begin(),
                                                                        runs[r - 1].durations.end(), 0ull))
                << "fragment " << r;
        }
        for (std::size_t i = 0; i < runs[r].durations.size(); ++i, ++k) {
            ASSERT_LT(k, stored_pts.size());
            EXPECT_EQ(static_cast<std::int64_t>(dts) + runs[r].offsets[i], stored_pts[k]) << "frame " << k;
            EXPECT_GE(runs[r].durations[i], 1u);
            dts += runs[r].durations[i];
        }
    }
    EXPECT_EQ(k, stored_pts.size());
}

TEST(ConvertPump, TinyMatroskaFramesAreHeldByCountAndCost) {
    // A small film of empty frames: after a key frame, 40 s of blocks of 256
    // empty frames each (EBML lacing, sizes 0 and then differences of 0), a
    // few hundred bytes each, then a key frame. No fragment may hold more
    // than the frame cap, nor more than the byte cap with each frame's
    // record counted, and every frame still comes out once.
    using namespace ebml;
    const Bytes avcc = "\x01\x64\x00\x1e\xff\xe1\x00\x00";
    const Bytes track = el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 1), el(0x86, "V_MPEG4/ISO/AVC"),
                                      el(0x63A2, avcc), el(0xE0, cat({uint_el(0xB0, 64), uint_el(0xBA, 64)}))}));
    Bytes laced(1, static_cast<char>(255));  // 256 frames
    laced += static_cast<char>(0x80);       // the first size: 0
    laced += Bytes(254, static_cast<char>(0xBF));  // each further one: a difference of 0
    Bytes clusters;
    std::uint64_t frames_in = 0;
    for (int second = 0; second < 40; ++second) {
        Bytes body = uint_el(0xE7, second * 1000);
        if (second == 0) {
            body += el(0xA3, block_body(1, 0, 0x80, "key"));
            ++frames_in;
        }
        for (int ms = 0; ms < 1000; ms += 40) {
            body += el(0xA3, block_body(1, static_cast<std::int16_t>(ms), 0x06, laced));
            frames_in += 256;
        }
        clusters += el(0x1F43B675, body);
    }
    clusters += el(0x1F43B675, cat({uint_el(0xE7, 40'000), el(0xA3, block_body(1, 0, 0x80, "key"))}));
    ++frames_in;
    const Bytes film = file(cat({el(0x1549A966, cat({uint_el(0x2AD7B1, 1'000'000), float_el(0x4489, 40'000.0)})),
                                 el(0x1654AE6B, track), clusters}));
    ASSERT_LT(film.size(), 3'000'000u);

    auto source = std::make_shared<testutil::MemorySource>(film);
    auto header = mkv::open_mkv(source);
    ASSERT_TRUE(header.ok()) << header.error().message;
    const auto info = header->info;
    auto mkv_frames = mkv::mkv_frames_at(std::move(header->reader), info, info.first_cluster, {1});
    ASSERT_TRUE(mkv_frames.ok());
    auto s = session_over({}, false);
    s->frames = std::move(*mkv_frames);
    std::uint64_t frames_out = 0;
    int fragments = 0;
    while (convert::pump_blocks(*s).value()) {
        ASSERT_LE(s->pending_frames(), convert::kMaxFragmentFrames);
        ASSERT_LE(s->pending_video_cost, convert::kMaxFragmentBytes);
        frames_out += s->pending_video.size();
        auto bytes = convert::build_fragment(*s);
        ASSERT_TRUE(bytes.ok());
        ++fragments;
    }
    EXPECT_EQ(frames_out, frames_in);
    EXPECT_GE(fragments, static_cast<int>(frames_in / convert::kMaxFragmentFrames));
}
