/*
 * Turns the frames a session has gathered since the last cut into one movie fragment: video
 * becomes track 1, with decode times taken from the sorted presentation times on a 90 kHz clock,
 * and audio becomes track 2 on its init's timescale. Sums and differences are taken in 128 bits
 * and saturated back to 64. The end of the last video sample and the running audio time stay in
 * the session, so the next fragment continues from them.
 */
#include "convert/fragment_builder.hpp"

#include <algorithm>
#include <limits>

#include "mp4/ac3_syncframe.hpp"
#include "mp4/fragment.hpp"

namespace convert {

namespace {

constexpr std::int64_t kDefaultVideoDuration = 3754;  // 90 kHz ticks, about 1/24 s

// Times from a damaged file can be anything: sums and differences are
// taken in 128 bits and brought back into the signed 64-bit range.
std::int64_t saturate(__int128 v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Gaps of zero or less become 1 tick, so every sample lasts; gaps at or above the 32-bit maximum
// are capped there.
std::uint32_t sample_duration(__int128 d) {
    if (d < 2) return 1;
    if (d >= std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(d);
}

std::int32_t composition_offset(__int128 v) {
    return static_cast<std::int32_t>(std::clamp<__int128>(v, std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max()));
}

// The first buffer is moved in whole rather than copied byte by byte.
void append(media::Bytes& out, media::Bytes&& data) {
    if (out.empty()) {
        out = std::move(data);
    } else {
        out.insert(out.end(), data.begin(), data.end());
    }
}

}  // namespace

// Example: 1000 ticks of 1 ms in timescale 90000 gives 1e9 ns, then 90000. A timescale of 0 yields
// 0, and `limit` keeps ns × timescale from overflowing 128 bits.
std::int64_t ticks_to_timescale(std::int64_t ticks, std::uint64_t tick_ns, std::uint64_t timescale) {
    // ticks × tick_ns always fits 128 bits; the further product may not,
    // and is then far beyond what the result can hold.
    const __int128 ns = static_cast<__int128>(ticks) * static_cast<__int128>(tick_ns);
    if (timescale == 0) return 0;
    const __int128 limit = std::numeric_limits<__int128>::max() / static_cast<__int128>(timescale);
    if (ns > limit) return std::numeric_limits<std::int64_t>::max();
    if (ns < -limit) return std::numeric_limits<std::int64_t>::min();
    return saturate(ns * static_cast<__int128>(timescale) / 1'000'000'000);
}

mp4::FragmentTrack video_fragment_track(std::vector<media::Frame> frames, std::optional<std::int64_t> next_pts,
                                        std::uint64_t default_duration_ns, std::uint64_t tick_ns,
                                        std::optional<std::int64_t>& next_dts) {
    std::vector<std::int64_t> pts;
    pts.reserve(frames.size());
    // The caller passes at least one frame, because dts[0] and back() are read unchecked.
    for (const auto& f : frames) pts.push_back(ticks_to_timescale(f.timestamp, tick_ns, 90000));
    std::vector<std::int64_t> dts = pts;
    std::sort(dts.begin(), dts.end());
    // The first sample starts where the previous fragment's last one ended:
    // a fragment cut inside a group of pictures with B-frames holds frames
    // shown before the frame that ended the last fragment, and they must not
    // reach back under it.
    if (next_dts && dts[0] < *next_dts) dts[0] = *next_dts;
    // Equal or falling neighbours are pushed up one tick each, so sorted times of 300, 300, 300
    // become 300, 301, 302.
    for (std::size_t i = 1; i < dts.size(); ++i) {
        if (dts[i - 1] >= dts[i]) dts[i] = saturate(static_cast<__int128>(dts[i - 1]) + 1);
    }
    std::int64_t end;
    // The next frame's time ends the last sample only when it lies after that sample's decode
    // time; a default of 41,708,333 ns gives 3753 ticks.
    if (next_pts && dts.back() < *next_pts) {
        end = *next_pts;
    } else if (default_duration_ns) {
        end = saturate(dts.back() + static_cast<__int128>(default_duration_ns) * 90000 / 1'000'000'000);
    } else {
        end = saturate(static_cast<__int128>(dts.back()) + kDefaultVideoDuration);
    }

    mp4::FragmentTrack track;
    track.track_id = 1;
    // A negative first decode time gives a base of 0.
    track.base_decode_time = dts.front() < 1 ? 0 : static_cast<std::uint64_t>(dts.front());
    track.samples.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Example: decode times 0, 3000 and 6000 with an end of 9000 give three samples of 3000
        // ticks each.
        const std::int64_t next = i + 1 < dts.size() ? dts[i + 1] : end;
        track.samples.push_back({sample_duration(static_cast<__int128>(next) - dts[i]),
                                 static_cast<std::uint32_t>(frames[i].data.size()),
                                 composition_offset(static_cast<__int128>(pts[i]) - dts[i]), frames[i].keyframe});
        append(track.data, std::move(frames[i].data));
    }
    // The next fragment's first decode time is raised to at least this.
    next_dts = saturate(static_cast<__int128>(dts.back()) + track.samples.back().duration);
    return track;
}

util::Result<media::Bytes> build_fragment(ConvertSession& s) {
    std::vector<mp4::FragmentTrack> tracks;
    if (!s.pending_video.empty()) {
        std::vector<media::Frame> frames;
        frames.swap(s.pending_video);
        s.pending_video_cost = 0;
        std::optional<std::int64_t> next_pts;
        // The frame held back for the next fragment marks where this fragment's last video sample
        // ends.
        if (s.stashed_frame) next_pts = ticks_to_timescale(s.stashed_frame->timestamp, s.tick_ns, 90000);
        tracks.push_back(video_fragment_track(std::move(frames), next_pts, s.video_default_duration, s.tick_ns,
                                              s.next_video_dts));
    }
    if (s.audio) {
        AudioState& audio = *s.audio;
        std::vector<media::Frame> frames;
        frames.swap(audio.pending_audio);
        audio.pending_audio_cost = 0;
        // Without an init, the frames just swapped out are dropped unwritten.
        if (!frames.empty() && audio.init) {
            const std::uint32_t timescale = audio.init->timescale;
            const std::int64_t expected = ticks_to_timescale(frames.front().timestamp, s.tick_ns, timescale);
            std::int64_t base;
            const auto drift = audio.audio_time ? static_cast<__int128>(*audio.audio_time) - expected : 0;
            // The running clock is kept while it stays within 1/20 s of the source time (2400
            // samples at 48000), so rounding leaves no gaps; past that it re-anchors on the
            // source.
            if (audio.audio_time && (drift < 0 ? -drift : drift) <= timescale / 20) {
                base = *audio.audio_time;
            } else {
                base = expected < 1 ? 0 : expected;
            }
            mp4::FragmentTrack track;
            track.track_id = 2;
            track.base_decode_time = static_cast<std::uint64_t>(base < 0 ? 0 : base);
            std::int64_t total = 0;
            for (auto& f : frames) {
                const std::uint32_t duration =
                    audio.kind == AudioKind::Eac3 ? mp4::ac3_frame_samples(f.data) : audio.samples_per_frame;
                track.samples.push_back({duration, static_cast<std::uint32_t>(f.data.size()), 0, true});
                total += duration;
                append(track.data, std::move(f.data));
            }
            audio.audio_time = saturate(static_cast<__int128>(base) + total);
            tracks.push_back(std::move(track));
        }
    }
    // When nothing was pending, empty bytes are returned and the sequence number is left
    // unchanged.
    if (tracks.empty()) return media::Bytes{};
    s.fragment_seq += 1;
    return mp4::write_fragment(s.fragment_seq, tracks);
}

}  // namespace convert
