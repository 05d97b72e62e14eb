#include "mp4r/open_mp4.hpp"

#include <chrono>

#include "mp4r/boxes.hpp"
#include "mp4r/edit_list.hpp"
#include "mp4r/trak.hpp"

namespace mp4r {

namespace {

using Clock = std::chrono::steady_clock;

// A top-level box over this size makes the seek past it a new request.
constexpr std::uint64_t kLargeBox = 512 * 1024;

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Movie {
    double timescale = 1000;
    std::optional<double> duration;
};

std::optional<Movie> movie_header(Bytes moov) {
    auto mvhd = find_box(moov, "mvhd");
    if (!mvhd) return std::nullopt;
    const bool wide = !mvhd->empty() && (*mvhd)[0] == 1;
    const std::size_t timescale_at = wide ? 20 : 12;
    const std::size_t duration_at = wide ? 24 : 16;
    Movie m;
    if (holds(*mvhd, timescale_at, 4) && be32(*mvhd, timescale_at) != 0) m.timescale = be32(*mvhd, timescale_at);
    if (holds(*mvhd, duration_at, wide ? 8 : 4)) {
        const double units = wide ? static_cast<double>(be64(*mvhd, duration_at))
                                  : static_cast<double>(be32(*mvhd, duration_at));
        if (units / m.timescale > 0) m.duration = units / m.timescale;
    }
    return m;
}

// Whether the converter can play a track of this kind and codec; only
// those are indexed (an index costs memory in proportion to the samples).
bool worth_indexing(const media::Track& t, bool first_video) {
    const std::string& c = t.codec_id;
    switch (t.track_type) {
        case media::kTrackVideo:
            return first_video && (c == "V_MPEG4/ISO/AVC" || c == "V_MPEGH/ISO/HEVC");
        case media::kTrackAudio:
            return c.rfind("A_AAC", 0) == 0 || c == "A_AC3" || c == "A_EAC3" || c == "A_MPEG/L3";
        case media::kTrackSubtitle:
            return c == "S_TEXT/TX3G";
        default:
            return false;
    }
}

struct Moov {
    media::Bytes payload;
    bool after_frames = false;
    std::int64_t found_ms = 0;
    std::int64_t read_ms = 0;
};

// Walks the top-level boxes, seeking past each, up to the moov and reads it.
media::Result<Moov> find_moov(media::PositionedReader& reader, std::optional<std::uint64_t> total,
                              Clock::time_point start) {
    Moov moov;
    for (;;) {
        const std::uint64_t offset = reader.position();
        auto head = reader.read_vec(8);
        if (!head) return head.error();
        std::uint64_t size = be32(*head, 0);
        std::uint64_t header = 8;
        const std::string_view type(reinterpret_cast<const char*>(head->data()) + 4, 4);
        if (size == 1) {
            auto wide = reader.read_vec(8);
            if (!wide) return wide.error();
            size = be64(*wide, 0);
            header = 16;
        } else if (size == 0) {
            if (!total) return media::invalid_data("box to the end of an unknown size");
            size = *total >= offset ? *total - offset : 0;
        }
        if (size < header) return media::invalid_data("bad box size");
        if (type == "moof") return media::invalid_data("fragmented MP4");
        if (type == "moov") {
            moov.found_ms = ms_since(start);
            auto payload = reader.read_vec(size - header);
            if (!payload) return payload.error();
            moov.payload = std::move(*payload);
            moov.read_ms = ms_since(start) - moov.found_ms;
            return moov;
        }
        // A size that wraps the offset around would walk for ever.
        const std::uint64_t next = offset + size;
        if (next <= offset) return media::invalid_data("bad box size");
        if (auto moved = reader.seek(next); !moved) return moved.error();
        if (size > kLargeBox) moov.after_frames = true;
    }
}

}  // namespace

media::Result<Mp4Index> open_mp4(std::shared_ptr<ends::Source> source, media::SleepFn sleep) {
    const auto start = Clock::now();
    auto opened = media::PositionedReader::open(source, 0, std::move(sleep));
    if (!opened) return opened.error();
    media::PositionedReader reader = std::move(*opened);
    const std::int64_t first_reply = ms_since(start);
    const auto total = source->total_len();

    auto moov = find_moov(reader, total, start);
    if (!moov) return moov.error();
    const Bytes body = moov->payload;
    // A fragmented file keeps most of its samples in movie fragments that
    // this index does not describe.
    if (find_box(body, "mvex")) return media::invalid_data("fragmented MP4");
    auto movie = movie_header(body);
    if (!movie) return media::invalid_data("no mvhd");

    media::ContainerInfo info;
    info.duration = movie->duration;
    info.tick_ns = 1000;
    // The traks that can be listed: readable headers, a codec, and sample
    // tables that describe their samples, whatever the codec (a track whose
    // tables cannot be read is no track, and takes no default flag).
    struct Usable {
        TrakInfo trak;
        Bytes payload;
        bool left_out = false;  // a video track too large to index
    };
    std::vector<Usable> usable;
    Bytes children = body;
    while (auto child = next_box(children)) {
        if (!child->is("trak")) continue;
        auto trak = read_trak(child->payload);
        if (!trak || !sample_count(trak->stbl, total)) continue;
        usable.push_back({std::move(*trak), child->payload, false});
    }

    auto index_of = [&](const Usable& u, std::uint64_t budget) {
        const std::int64_t shift = edit_shift(u.payload, u.trak.media_timescale, movie->timescale);
        return build_sample_index(u.trak.stbl, u.trak.media_timescale, shift, {budget, total});
    };
    // The budget of index entries is the file's, but the film needs its
    // picture first: the first video track is indexed before any other
    // track, and only what it leaves goes to sound and text in file order.
    // A video track too large for the whole budget is left out, and the
    // next one takes its place.
    std::uint64_t budget = kMaxIndexEntries;
    std::optional<std::size_t> video;
    std::vector<IndexEntry> video_entries;
    for (std::size_t i = 0; i < usable.size() && !video; ++i) {
        if (usable[i].trak.track.track_type != media::kTrackVideo) continue;
        if (!worth_indexing(usable[i].trak.track, true)) {
            video = i;  // listed as the film's picture, which the converter refuses
            break;
        }
        auto entries = index_of(usable[i], budget);
        if (!entries) {
            usable[i].left_out = true;
            continue;
        }
        budget -= entries->size();
        video_entries = std::move(*entries);
        video = i;
    }

    std::vector<TrackIndex> index;
    bool have_audio = false;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        TrakInfo& trak = usable[i].trak;
        if (usable[i].left_out) continue;
        const bool is_video = trak.track.track_type == media::kTrackVideo;
        TrackIndex ti{{}, trak.track.number, trak.is_text, {}};
        if (video && i == *video) {
            ti.entries = std::move(video_entries);
        } else if (!is_video && worth_indexing(trak.track, false)) {
            // A sound or text track that does not fit what is left is
            // skipped; the others still get their turn.
            auto entries = index_of(usable[i], budget);
            if (!entries) continue;
            budget -= entries->size();
            ti.entries = std::move(*entries);
            if (ti.is_text) ti.durations_us = sample_durations_us(trak.stbl, trak.media_timescale, ti.entries.size());
        }
        if (trak.track.track_type == media::kTrackAudio && !have_audio) {
            trak.track.flag_default = true;
            have_audio = true;
        }
        info.tracks.push_back(std::move(trak.track));
        index.push_back(std::move(ti));
    }

    std::string note = "index " + std::to_string(moov->payload.size() / 1000) + " kB " +
                       (moov->after_frames ? "after the frames" : "at the start") + ", first reply " +
                       std::to_string(first_reply) + " ms, found at " + std::to_string(moov->found_ms) +
                       " ms, read in " + std::to_string(moov->read_ms) + " ms";
    return Mp4Index{std::move(info), std::move(note), std::move(index), std::move(reader)};
}

}  // namespace mp4r
