// Opening MP4 files built box by box in memory: where the movie box is, what
// the top-level walk refuses, which tracks are listed and indexed, and the
// frames that come out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "memory_source.hpp"
#include "mp4_build.hpp"
#include "mp4r/boxes.hpp"
#include "mp4r/mp4_frames.hpp"
#include "mp4r/open_mp4.hpp"

using namespace mp4build;
using testutil::MemorySource;

namespace {

const Bytes kFtyp = box("ftyp", cat({text("isom"), u32(512), text("isomiso2avc1mp41")}));

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

struct Opened {
    std::shared_ptr<MemorySource> source;
    media::Result<mp4r::Mp4Index> index;
};

Opened open(const Bytes& file, bool known_total = true) {
    auto source = std::make_shared<MemorySource>(str(file), known_total);
    auto index = mp4r::open_mp4(source, [](std::chrono::milliseconds) {});
    return {source, std::move(index)};
}

std::string error_of(const Bytes& file, bool known_total = true) {
    auto o = open(file, known_total);
    return o.index.ok() ? "opened" : o.index.error().message;
}

// A film of `traks` (each made for the media data's first byte at `base`)
// with the media data `mdat` before or after the moov.
Bytes film(const std::function<Bytes(std::uint32_t base)>& traks, const Bytes& mdat, bool moov_first,
           const Bytes& movie_header = mvhd(1000, 20000)) {
    auto moov_for = [&](std::uint32_t base) { return box("moov", cat({movie_header, traks(base)})); };
    if (!moov_first) {
        const auto base = static_cast<std::uint32_t>(kFtyp.size() + 8);
        return cat({kFtyp, box("mdat", mdat), moov_for(base)});
    }
    const std::size_t moov_size = moov_for(0).size();
    const auto base = static_cast<std::uint32_t>(kFtyp.size() + moov_size + 8);
    return cat({kFtyp, moov_for(base), box("mdat", mdat)});
}

// Sample i of a one-chunk track: `size` bytes of the value i.
Bytes samples(std::uint32_t count, std::uint32_t size, std::uint8_t tag) {
    Bytes out;
    for (std::uint32_t i = 0; i < count; ++i) out.insert(out.end(), size, static_cast<std::uint8_t>(tag + i));
    return out;
}

// Video of 10 one-second samples (key frames at 0, 4 and 8 s), 10-byte samples.
TrakSpec video_trak(std::uint32_t base, std::uint32_t id = 1) {
    return {id, "vide", 1000, language("eng"), avc1_entry(), one_chunk_tables(base, 10, 10, 1000, {1, 5, 9}), {}};
}

}  // namespace

TEST(OpenMp4, MoovAtTheStartOrAfterTheFrames) {
    const Bytes media = samples(10, 10, 0);
    for (bool moov_first : {true, false}) {
        SCOPED_TRACE(moov_first ? "moov first" : "moov last");
        auto o = open(film([](std::uint32_t base) { return trak(video_trak(base)); }, media, moov_first));
        ASSERT_TRUE(o.index.ok()) << o.index.error().message;
        const auto& idx = *o.index;
        EXPECT_NE(idx.note.find(" kB at the start, first reply "), std::string::npos) << idx.note;
        ASSERT_EQ(idx.info.tracks.size(), 1u);
        const auto& t = idx.info.tracks[0];
        EXPECT_EQ(t.codec_id, "V_MPEG4/ISO/AVC");
        EXPECT_EQ(t.language, "eng");
        EXPECT_EQ(t.pixel_width, 640u);
        EXPECT_EQ(t.pixel_height, 360u);
        EXPECT_FALSE(t.flag_default);
        EXPECT_EQ(idx.info.tick_ns, 1000u);
        EXPECT_EQ(idx.info.duration, 20.0);
        ASSERT_EQ(idx.index.size(), 1u);
        EXPECT_EQ(idx.index[0].entries.size(), 10u);
    }
}

TEST(OpenMp4, LargeMediaDataBeforeTheMoovIsSkippedNotRead) {
    // 3 MB of media data: the walk seeks past it with one new request.
    const Bytes media(3'000'000, 0x55);
    auto o = open(film([](std::uint32_t base) { return trak(video_trak(base)); }, media, false));
    ASSERT_TRUE(o.index.ok()) << o.index.error().message;
    EXPECT_NE(o.index->note.find(" after the frames, first reply "), std::string::npos) << o.index->note;
    EXPECT_EQ(o.source->opens.size(), 2u);
    EXPECT_LT(o.source->bytes_read, 600'000u);
}

TEST(OpenMp4, TopLevelFailures) {
    const Bytes moov = box("moov", cat({mvhd(1000, 1000), trak(video_trak(0))}));
    struct Case {
        const char* what;
        Bytes file;
        bool known_total;
        const char* want;
    } cases[] = {
        {"moof before the moov", cat({kFtyp, box("moof", zeros(8)), moov}), true, "fragmented MP4"},
        {"a moov holding mvex", cat({kFtyp, box("moov", cat({mvhd(1000, 1000), box("mvex", box("trex", zeros(24))),
                                                             trak(video_trak(0))}))}),
         true, "fragmented MP4"},
        {"no mvhd", cat({kFtyp, box("moov", trak(video_trak(0)))}), true, "no mvhd"},
        {"a size below its header", cat({kFtyp, u32(7), text("free"), moov}), true, "bad box size"},
        {"a 64-bit size below 16", cat({kFtyp, u32(1), text("free"), u64(15), moov}), true, "bad box size"},
        // offset + size is 2^64: the sum wraps to 0 and would restart the walk for ever.
        {"a 64-bit size that wraps the offset to 0",
         cat({kFtyp, u32(1), text("free"), u64(0 - static_cast<std::uint64_t>(kFtyp.size())), moov}), true,
         "bad box size"},
        {"a 64-bit size that wraps the offset back to the ftyp",
         cat({kFtyp, u32(1), text("free"), u64(0 - static_cast<std::uint64_t>(kFtyp.size()) + 3), moov}), true,
         "bad box size"},
        {"size 0 with an unknown length", cat({kFtyp, u32(0), text("free"), moov}), false,
         "box to the end of an unknown size"},
        {"no moov before the end", cat({kFtyp, box("free", zeros(100))}), true, "failed to fill whole buffer"},
        {"a moov cut short", Bytes(moov.begin(), moov.end() - 10), true, "failed to fill whole buffer"},
        {"a moov over 64 MiB", cat({kFtyp, u32(64 * 1024 * 1024 + 9), text("moov"), zeros(100)}), true,
         "element too big"},
        {"a header cut short", cat({kFtyp, u16(0)}), true, "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(c.file, c.known_total), c.want) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    }
    auto o = open(cat({kFtyp, box("moof", zeros(8)), moov}));
    EXPECT_EQ(o.index.error().kind, util::ErrorKind::InvalidData);
}

TEST(OpenMp4, BoxSizeForms) {
    // A 64-bit sized free box, and a moov of size 0 that runs to the end.
    const Bytes body = cat({mvhd(1000, 1000), trak(video_trak(0))});
    auto o = open(cat({kFtyp, box64("free", zeros(20)), u32(0), text("moov"), body}));
    ASSERT_TRUE(o.index.ok()) << o.index.error().message;
    EXPECT_EQ(o.index->info.tracks.size(), 1u);
    EXPECT_EQ(error_of(cat({kFtyp, u32(0), text("moov"), body}), false), "box to the end of an unknown size");
}

TEST(OpenMp4, MovieHeader) {
    auto duration = [](const Bytes& mvhd_box) {
        auto o = open(cat({kFtyp, box("moov", mvhd_box)}));
        EXPECT_TRUE(o.index.ok());
        return o.index.ok() ? o.index->info.duration : std::nullopt;
    };
    EXPECT_EQ(duration(mvhd(0, 5000)), 5.0);  // timescale 0 counts as 1000
    EXPECT_EQ(duration(mvhd(600, 0)), std::nullopt);
    EXPECT_EQ(duration(box("mvhd", full(1, cat({u64(0), u64(0), u32(90000), u64(90000 * 7)})))), 7.0);
    EXPECT_EQ(duration(box("mvhd", full(0, cat({u32(0), u32(0), u32(600)})))), std::nullopt);  // cut before the duration
    EXPECT_EQ(duration(box("mvhd", {})), std::nullopt);
    // A moov without tracks opens with an empty list.
    auto o = open(cat({kFtyp, box("moov", mvhd(1000, 1000))}));
    ASSERT_TRUE(o.index.ok());
    EXPECT_TRUE(o.index->info.tracks.empty());
}

TEST(OpenMp4, WhichTracksAreListed) {
    const Bytes aac_esds = box("esds", cat({zeros(4), u8(3), u8(22), u16(1), u8(0), u8(4), u8(17), u8(0x40), u8(0x15),
                                            zeros(11), u8(5), u8(2), u8(0x11), u8(0xB0)}));
    auto traks = [&](std::uint32_t base) {
        TrakSpec no_avcc = video_trak(base, 2);
        no_avcc.entry = box("avc1", zeros(90));
        TrakSpec hint = video_trak(base, 3);
        hint.handler = "hint";
        TrakSpec meta = video_trak(base, 4);
        meta.handler = "meta";
        TrakSpec no_timescale = video_trak(base, 5);
        no_timescale.timescale = 0;
        TrakSpec no_esds{6, "soun", 48000, language("fra"), sound_entry_box("mp4a"),
                         one_chunk_tables(base, 10, 10, 1024), {}};
        TrakSpec aac{7, "soun", 48000, 0, sound_entry_box("mp4a", aac_esds), one_chunk_tables(base, 10, 10, 1024), {}};
        TrakSpec ac3{8, "soun", 48000, language("deu"), ac3_entry(), one_chunk_tables(base, 10, 10, 1536), {}};
        TrakSpec text{9, "sbtl", 1000, language("eng"), tx3g_entry(), one_chunk_tables(base, 10, 10, 1000), {}};
        TrakSpec broken_tables{10, "soun", 48000, 0, ac3_entry(), box("stsz", zeros(12)), {}};
        return cat({trak(video_trak(base)), trak(no_avcc), trak(hint), trak(meta), trak(no_timescale), trak(no_esds),
                    trak(aac), trak(ac3), trak(text), trak(broken_tables)});
    };
    auto o = open(film(traks, samples(10, 10, 0), true));
    ASSERT_TRUE(o.index.ok()) << o.index.error().message;
    const auto& tracks = o.index->info.tracks;
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0].number, 1u);
    EXPECT_EQ(tracks[1].number, 7u);
    EXPECT_EQ(tracks[1].codec_id, "A_AAC");
    EXPECT_EQ(tracks[1].language, "und");  // field 0: three 0x60 characters
    EXPECT_EQ(tracks[1].channels, 6u);     // from the AudioSpecificConfig, not the entry's 2
    EXPECT_EQ(tracks[1].sampling_frequency, 48000.0);
    EXPECT_TRUE(tracks[1].flag_default);
    EXPECT_EQ(tracks[2].codec_id, "A_AC3");
    EXPECT_EQ(tracks[2].language, "deu");
    EXPECT_EQ(tracks[2].channels, 6u);
    EXPECT_FALSE(tracks[2].flag_default);
    EXPECT_EQ(tracks[3].codec_id, "S_TEXT/TX3G");
    EXPECT_EQ(tracks[3].track_type, 17u);
    EXPECT_FALSE(tracks[3].flag_default);
    ASSERT_EQ(o.index->index.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(o.index->index[i].track, tracks[i].number);
        EXPECT_EQ(o.index->index[i].entries.size(), 10u);
    }
    EXPECT_TRUE(o.index->index[3].is_text);
}

TEST(OpenMp4, OnlyTracksTheConverterCanUseAreIndexed) {
    // PCM sound in a QuickTime file: one-byte samples, 2^32-1 of them in
    // chunks of 2^32-1, from a table set of under 100 bytes. It is listed
    // (so that a refusal can name it) but not indexed, and opening is quick.
    const Bytes pcm_tables = cat({box("stts", table32(1, {0xFFFFFFFF, 1})), box("stsc", table32(1, {1, 0xFFFFFFFF, 1})),
                                  box("stsz", cat({zeros(4), u32(1), u32(0xFFFFFFFF)})),
                                  box("stco", table32(4, {0, 0, 0, 0}))});
    auto traks = [&](std::uint32_t base) {
        TrakSpec second_video = video_trak(base, 2);
        TrakSpec pcm{3, "soun", 48000, 0, sound_entry_box("sowt"), pcm_tables, {}};
        TrakSpec opus{4, "soun", 48000, 0, sound_entry_box("Opus"), one_chunk_tables(base, 10, 10, 960), {}};
        return cat({trak(video_trak(base)), trak(second_video), trak(pcm), trak(opus)});
    };
    const auto start = std::chrono::steady_clock::now();
    auto o = open(film(traks, samples(10, 10, 0), true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(o.index.ok()) << o.index.error().message;
    const auto& tracks = o.index->info.tracks;
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[2].codec_id, "MP4/sowt");
    EXPECT_EQ(tracks[3].codec_id, "MP4/Opus");
    EXPECT_TRUE(tracks[2].flag_default);  // the first sound track, usable or not
    EXPECT_EQ(o.index->index[0].entries.size(), 10u);
    EXPECT_TRUE(o.index->index[1].entries.empty());  // only the first video track plays
    EXPECT_TRUE(o.index->index[2].entries.empty());
    EXPECT_TRUE(o.index->index[3].entries.empty());
}

TEST(OpenMp4, TheFirstVideoTrackIsIndexedBeforeLongSoundTracks) {
    // Four AC-3 tracks ahead of the video, each of a quarter of the file's
    // index budget (one-byte samples over the same media data): indexed in
    // file order they would leave nothing for the picture.
    constexpr std::uint32_t kQuarter = mp4r::kMaxIndexEntries / 4;
    auto traks = [&](std::uint32_t base) {
        Bytes out;
        for (std::uint32_t id = 2; id <= 5; ++id)
            out = cat({out, trak({id, "soun", 48000, 0, ac3_entry(), one_chunk_tables(base, kQuarter, 1, 32), {}})});
        return cat({out, trak(video_trak(base))});
    };
    auto o = open(film(traks, Bytes(kQuarter, 0), true));
    ASSERT_TRUE(o.index.ok()) << o.index.error().message;
    const auto& tracks = o.index->info.tracks;
    // The video took its 10 entries first, so the last sound track no
    // longer fits and is the only one left out.
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0].number, 2u);
    EXPECT_TRUE(tracks[0].flag_default);
    EXPECT_EQ(tracks[1].number, 3u);
    EXPECT_EQ(tracks[2].number, 4u);
    EXPECT_EQ(tracks[3].number, 1u);
    EXPECT_EQ(tracks[3].track_type, media::kTrackVideo);
    EXPECT_EQ(o.index->index[3].entries.size(), 10u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(o.index->index[i].entries.size(), kQuarter) << i;
}

TEST(OpenMp4, ATrackWhoseTablesCannotBeReadIsSkippedWhateverItsCodec) {
    // Each case puts one track with broken sample tables first, before the
    // film's AVC video (1) and AC-3 sound (3). Tracks of codecs the converter
    // does not index were listed all the same, the sound one taking the
    // default flag and the video one standing in for the picture.
    const Bytes good = one_chunk_tables(0, 10, 10, 1000);
    auto without = [&](std::string_view type) {
        Bytes out, rest = good;
        mp4r::Bytes view(rest.data(), rest.size());
        while (auto b = mp4r::next_box(view))
            if (!b->is(type)) out = cat({out, box(std::string(b->type.data(), 4), Bytes(b->payload.begin(), b->payload.end()))});
        return out;
    };
    const Bytes short_sizes = cat({box("stts", table32(1, {10, 1000})), box("stsc", table32(1, {1, 10, 1})),
                                   // stsz: per-sample sizes (0), 10 samples, but only 2 sizes follow
                                   box("stsz", cat({zeros(4), u32(0), u32(10), u32(10), u32(10)})),
                                   box("stco", table32(1, {0}))});
    const Bytes cut_stco = cat({without("stco"),
                                // stco: 2 chunk offsets promised, 1 present
                                box("stco", table32(2, {0}))});
    struct Case {
        const char* name;
        std::string handler;
        Bytes entry;
        Bytes tables;
    } cases[] = {
        {"Opus without chunk offsets", "soun", sound_entry_box("Opus"), without("stco")},
        {"PCM without stsc", "soun", sound_entry_box("sowt"), without("stsc")},
        {"mp4v video without stts", "vide", box("mp4v", zeros(78)), without("stts")},
        {"WebVTT text with too few sizes", "text", box("wvtt", zeros(8)), short_sizes},
        {"AC-3 with a cut stco", "soun", ac3_entry(), cut_stco},
    };
    for (const auto& c : cases) {
        auto traks = [&](std::uint32_t base) {
            return cat({trak({9, c.handler, 1000, 0, c.entry, c.tables, {}}), trak(video_trak(base)),
                        trak({3, "soun", 48000, 0, ac3_entry(), one_chunk_tables(base, 10, 10, 1536), {}})});
        };
        auto o = open(film(traks, samples(10, 10, 0), true));
        ASSERT_TRUE(o.index.ok()) << c.name << ": " << o.index.error().message;
        const auto& tracks = o.index->info.tracks;
        ASSERT_EQ(tracks.size(), 2u) << c.name;
        EXPECT_EQ(tracks[0].number, 1u) << c.name;
        EXPECT_EQ(o.index->index[0].entries.size(), 10u) << c.name;
        EXPECT_EQ(tracks[1].number, 3u) << c.name;
        EXPECT_TRUE(tracks[1].flag_default) << c.name;
    }
}

TEST(OpenMp4, AnAacTrackWithCountsBeyondTheFileIsBounded) {
    // The same counts on a codec the converter plays: no more samples of one
    // byte are indexed than the file has bytes.
    const Bytes esds = box("esds", cat({zeros(4), u8(3), u8(22), u16(1), u8(0), u8(4), u8(17), u8(0x40), u8(0x15),
                                        zeros(11), u8(5), u8(2), u8(0x12), u8(0x10)}));
    const Bytes tables = cat({box("stts", table32(1, {0xFFFFFFFF, 1})), box("stsc", table32(1, {1, 0xFFFFFFFF, 1})),
                              box("stsz", cat({zeros(4), u32(1), u32(0xFFFFFFFF)})), box("stco", table32(2, {0, 0}))});
    auto o = open(film([&](std::uint32_t) { return trak({1, "soun", 48000, 0, sound_entry_box("mp4a", esds), tables, {}}); },
                       samples(1, 1000, 0), true));
    ASSERT_TRUE(o.index.ok()) << o.index.error().message;
    ASSERT_EQ(o.index->info.tracks.size(), 1u);
    EXPECT_EQ(o.index->index[0].entries.size(), o.source->data().size());
}

namespace {

// Video (id 1: 10 samples of 10 bytes, one per second, key frames at 0, 4
// and 8 s) and audio (id 2: 20 samples of 4 bytes, every 0.5 s) interleaved
// one second at a time: V0 A0 A1 V1 A2 A3 ...
struct Interleaved {
    Bytes file;
    Bytes media;
};

Interleaved interleaved(bool with_text = false) {
    Bytes media;
    for (std::uint8_t s = 0; s < 10; ++s) {
        media = cat({media, Bytes(10, static_cast<std::uint8_t>(0x10 + s)), Bytes(4, static_cast<std::uint8_t>(0xA0 + 2 * s)),
                     Bytes(4, static_cast<std::uint8_t>(0xA1 + 2 * s))});
    }
    const Bytes tx = cat({u16(5), text("hello"), u16(0), u16(9), text("ab")});  // 7, 2 and 4 bytes
    auto traks = [&](std::uint32_t base) {
        Bytes vco = cat({zeros(4), u32(10)}), aco = cat({zeros(4), u32(10)});
        for (std::uint32_t s = 0; s < 10; ++s) {
            vco = cat({vco, u32(base + s * 18)});
            aco = cat({aco, u32(base + s * 18 + 10)});
        }
        const Bytes vt = cat({box("stts", table32(1, {10, 1000})), box("stsc", table32(1, {1, 1, 1})),
                              box("stsz", cat({zeros(4), u32(10), u32(10)})), box("stco", vco),
                              box("stss", table32(3, {1, 5, 9}))});
        const Bytes at = cat({box("stts", table32(1, {20, 500})), box("stsc", table32(1, {1, 2, 1})),
                              box("stsz", cat({zeros(4), u32(4), u32(20)})), box("stco", aco)});
        Bytes out = cat({trak({1, "vide", 1000, 0, avc1_entry(), vt, {}}), trak({2, "soun", 1000, 0, ac3_entry(), at, {}})});
        if (with_text) {
            const auto tbase = static_cast<std::uint32_t>(base + 180);
            const Bytes tt = cat({box("stts", table32(2, {2, 1500, 1, 700})), box("stsc", table32(1, {1, 3, 1})),
                                  box("stsz", cat({zeros(4), u32(0), u32(3), u32(7), u32(2), u32(4)})),
                                  box("stco", table32(1, {tbase}))});
            out = cat({out, trak({3, "sbtl", 1000, 0, tx3g_entry(), tt, {}})});
        }
        return out;
    };
    if (with_text) media = cat({media, tx});
    return {film(traks, media, true), media};
}

struct Out {
    std::uint64_t track;
    std::int64_t time;
    bool key;
    Bytes data;
    std::optional<std::uint64_t> duration;
};

std::vector<Out> drain(mp4r::Mp4Frames& f) {
    std::vector<Out> out;
    for (;;) {
        auto fr = f.next_frame();
        EXPECT_TRUE(fr.ok()) << fr.error().message;
        if (!fr.ok() || !*fr) return out;
        out.push_back({(*fr)->track, (*fr)->timestamp, (*fr)->keyframe, (*fr)->data, (*fr)->duration});
    }
}

std::vector<Out> frames_from(const Bytes& file, double start, std::vector<std::uint64_t> selected) {
    auto o = open(file);
    EXPECT_TRUE(o.index.ok());
    auto frames = mp4r::mp4_frames_at(std::move(*o.index), start, selected);
    return drain(*frames);
}

}  // namespace

TEST(Mp4Frames, FileOrderFromTheKeyFrameAtOrBeforeTheStart) {
    const auto film = interleaved();
    auto all = frames_from(film.file, 0, {1, 2});
    ASSERT_EQ(all.size(), 30u);
    // In file order: V0 A0 A1 V1 ...; the bytes are the samples' own.
    EXPECT_EQ(all[0].track, 1u);
    EXPECT_EQ(all[0].data, Bytes(10, 0x10));
    EXPECT_EQ(all[1].track, 2u);
    EXPECT_EQ(all[1].data, Bytes(4, 0xA0));
    EXPECT_EQ(all[2].time, 500000);
    EXPECT_EQ(all[3].time, 1000000);
    EXPECT_FALSE(all[3].key);
    EXPECT_FALSE(all[0].duration);

    struct Case {
        double start;
        std::int64_t first_video;
        std::int64_t first_audio;
    } cases[] = {
        {5.5, 4000000, 4000000},  // the key frame at 4 s
        {4.0, 4000000, 4000000},
        {3.9, 0, 0},
        {100, 8000000, 8000000},  // beyond the last key frame: the last key frame
        {-3, 0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {std::numeric_limits<double>::infinity(), 8000000, 8000000},
    };
    for (const auto& c : cases) {
        auto got = frames_from(film.file, c.start, {1, 2});
        ASSERT_FALSE(got.empty()) << c.start;
        EXPECT_EQ(got[0].track, 1u) << c.start;
        EXPECT_EQ(got[0].time, c.first_video) << c.start;
        EXPECT_TRUE(got[0].key);
        EXPECT_EQ(got[1].track, 2u);
        EXPECT_EQ(got[1].time, c.first_audio) << c.start;
    }
    // Only the selected tracks come out.
    auto audio = frames_from(film.file, 5.5, {2});
    ASSERT_EQ(audio.size(), 12u);
    EXPECT_EQ(audio[0].time, 4000000);  // the start time is still the video's key frame
}

TEST(Mp4Frames, TextSamplesLoseTheirLengthAndKeepTheirDuration) {
    auto got = frames_from(interleaved(true).file, 0, {3});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, text("hello"));
    EXPECT_EQ(got[0].duration, 1500000u);
    EXPECT_TRUE(got[1].data.empty());  // length 0
    EXPECT_EQ(got[1].time, 1500000);
    EXPECT_TRUE(got[2].data.empty());  // length 9 in a 4-byte sample
    EXPECT_EQ(got[2].duration, 700000u);
}

TEST(Mp4Frames, SharedOffsetsComeOutInSlotOrderAndTheEndStays) {
    // Two tracks whose samples lie at the same offsets.
    auto traks = [](std::uint32_t base) {
        return cat({trak({5, "vide", 1000, 0, avc1_entry(), one_chunk_tables(base, 3, 2, 1000), {}}),
                    trak({6, "soun", 1000, 0, ac3_entry(), one_chunk_tables(base, 3, 2, 1000), {}})});
    };
    auto o = open(film(traks, samples(3, 2, 0), true));
    ASSERT_TRUE(o.index.ok());
    auto frames = mp4r::mp4_frames_at(std::move(*o.index), 0, {6, 5});
    auto got = drain(*frames);
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].track, i % 2 ? 6u : 5u) << i;
    for (int again = 0; again < 2; ++again) {
        auto more = frames->next_frame();
        ASSERT_TRUE(more.ok());
        EXPECT_FALSE(*more);
    }
}

TEST(Mp4Frames, AReadFailureIsReportedAndLaterSamplesFollow) {
    // The file ends inside the fourth video sample's neighbourhood: the
    // samples beyond it fail with the end-of-data error, one call each, and
    // nothing is read twice.
    auto film = interleaved();
    Bytes cut(film.file.begin(), film.file.end() - 120);
    auto o = open(cut);
    ASSERT_TRUE(o.index.ok());
    auto frames = mp4r::mp4_frames_at(std::move(*o.index), 0, {1, 2});
    int good = 0, failed = 0;
    for (int i = 0; i < 40; ++i) {
        auto fr = frames->next_frame();
        if (!fr.ok()) {
            EXPECT_EQ(fr.error().message, "failed to fill whole buffer");
            ++failed;
            continue;
        }
        if (!*fr) break;
        ++good;
    }
    EXPECT_EQ(good + failed, 30);
    EXPECT_GT(failed, 0);
}

TEST(Mp4Frames, OffsetsThatGoBackwardsCostBoundedRequests) {
    // One video track whose samples lie in the file in reverse order (each
    // its own chunk, stco descending): every sample after the first is a
    // move backwards, so a new request. Small samples pay for no more than
    // the free reopens; samples larger than a skip pay for one each.
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint32_t size;
        bool ends_in_error;
    } cases[] = {
        {"10-byte samples", 2000, 10, true},
        {"600 KiB samples", 24, 600 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto traks = [&](std::uint32_t base) {
            Bytes stco = cat({zeros(4), u32(c.count)});  // version/flags, entry count
            for (std::uint32_t i = 0; i < c.count; ++i) stco = cat({stco, u32(base + (c.count - 1 - i) * c.size)});
            const Bytes tables = cat({box("stts", table32(1, {c.count, 1000})),   // one sample a second
                                      box("stsc", table32(1, {1, 1, 1})),          // one sample per chunk
                                      box("stsz", cat({zeros(4), u32(c.size), u32(c.count)})),  // all of one size
                                      box("stco", stco)});
            return trak({1, "vide", 1000, 0, avc1_entry(), tables, {}});
        };
        auto o = open(film(traks, Bytes(std::size_t(c.count) * c.size, 7), true));
        ASSERT_TRUE(o.index.ok()) << o.index.error().message;
        auto source = o.source;
        auto frames = mp4r::mp4_frames_at(std::move(*o.index), 0, {1});
        const std::size_t opens_before = source->opens.size();
        std::uint32_t good = 0;
        std::string error;
        for (std::uint32_t i = 0; i <= c.count; ++i) {
            auto fr = frames->next_frame();
            if (!fr.ok()) {
                error = fr.error().message;
                break;
            }
            if (!*fr) break;
            ++good;
        }
        const std::size_t reopens = source->opens.size() - opens_before;
        if (c.ends_in_error) {
            EXPECT_EQ(error, "sample offsets jump too often");
            EXPECT_LE(reopens, mp4r::Mp4Frames::kFreeReopens);
            EXPECT_LT(good, c.count);
            // And it stays ended.
            auto again = frames->next_frame();
            EXPECT_FALSE(again.ok());
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(good, c.count);
            EXPECT_EQ(reopens, c.count);
        }
    }
}
