/*
 * Turns a film address and request parameters into a ready ConvertSession or a ConvertError that
 * holds a technical message and a sentence for the page. The URL's extension picks the MP4 reader,
 * and every other address goes to the Matroska reader. A failed open is tried once more unless the
 * failure rules that out. Then the code checks the picture, chooses a sound track and an optional
 * text subtitle, and places the frame source at the start time. It pumps blocks into fragments
 * until the sound's configuration is known, and finally puts the initialisation segment in front
 * of those fragments as the first output.
 */
#include "convert/preparation.hpp"

#include <chrono>
#include <cmath>

#include "convert/protocol.hpp"
#include "convert/fragment_builder.hpp"
#include "convert/mkv_start.hpp"
#include "convert/pump.hpp"
#include "convert/track_list.hpp"
#include "mkv/mkv.hpp"
#include "mp4/init_segment.hpp"
#include "mp4r/mp4_frames.hpp"
#include "mp4r/open_mp4.hpp"
#include "server/upstream.hpp"

namespace convert {

namespace {

using Clock = std::chrono::steady_clock;

// The pause before the second open.
constexpr std::chrono::milliseconds kRetryPause{1500};
// At most this many fragments are built while waiting for the sound's configuration to appear in
// its frames.
constexpr int kFirstOutputPasses = 10;

std::int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The part before the first '?', with ASCII letters only lowered: "/A/Film.MKV?x=1" gives
// "/a/film.mkv".
std::string lower_path(std::string_view url) {
    std::string path(url.substr(0, url.find('?')));
    for (char& c : path)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return path;
}

bool has_extension(std::string_view url, std::initializer_list<std::string_view> extensions) {
    const std::string path = lower_path(url);
    // A path of 3 bytes or fewer matches no extension.
    if (path.size() <= 3) return false;
    for (auto ext : extensions)
        if (path.ends_with(ext)) return true;
    return false;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A read of the film that failed after the open: told by the provider's
// refusal, as a refused open is, else as a film that could not be loaded.
ConvertError read_error(const util::Error& error) {
    if (auto sentence = conversion::refusal_sentence(error.message)) return {error.message, std::move(*sentence)};
    return load_error(error);
}

// The negated comparison sends NaN as well as values at or below 0 to 0. Values at or above 2^32−1
// clamp to it, and the rest truncate: 44100.7 gives 44100.
std::uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// What opening produced, whichever reader.
struct Opened {
    std::optional<mkv::MkvHeader> mkv;
    std::optional<mp4r::Mp4Index> mp4;
    // Uses mkv when it is set, else mp4; on success open_once sets exactly one of them.
    const media::ContainerInfo& info() const { return mkv ? mkv->info : mp4->info; }
};

// Only the MP4 reader is handed the sleep function.
media::Result<Opened> open_once(const std::shared_ptr<ends::Source>& source, bool mp4, const media::SleepFn& sleep) {
    Opened o;
    if (mp4) {
        auto r = mp4r::open_mp4(source, sleep);
        if (!r.ok()) return r.error();
        o.mp4.emplace(std::move(*r));
    } else {
        auto r = mkv::open_mkv(source);
        if (!r.ok()) return r.error();
        o.mkv.emplace(std::move(*r));
    }
    return o;
}

// Audio tracks whose kind is Unknown are skipped, and the first audio track of a known kind
// decides the sentence. With none, the last sentence is used.
std::string audio_refusal_message(const std::vector<media::Track>& tracks) {
    for (const auto& t : tracks) {
        if (t.track_type != media::kTrackAudio) continue;
        switch (audio_codec_kind(t.codec_id)) {
            case AudioKind::Ac3:
            case AudioKind::Eac3: return "This film's sound (Dolby Digital) can't play on this device.";
            case AudioKind::Mp3: return "This film's sound format (MP3) can't play on this device.";
            case AudioKind::Aac: return "This film's sound format (DTS or TrueHD) can't play on this device.";
            case AudioKind::Unknown: break;
        }
    }
    return "This film's sound format (DTS or TrueHD) can't play on this device.";
}

// Matroska frames from the time `t`: from the last cue at or before it, or,
// when the film has no cues, from the Cluster found for it, with the frames
// before the last key frame at or before `t` left out.
media::Result<std::unique_ptr<media::FrameSource>> matroska_frames_at(mkv::MkvHeader header, const std::string& url,
                                                                     double t,
                                                                     const std::vector<std::uint64_t>& selection,
                                                                     const PrerollTracks& tracks, const StartBounds& bounds,
                                                                     const mkv::ReopenRules& reopens) {
    const media::ContainerInfo& info = header.info;
    std::uint64_t start = info.first_cluster;
    // A start at 0 (or NaN) begins at the first cluster without reading cues.
    if (!(t > 0)) {
        auto frames = mkv::mkv_frames_at(std::move(header.reader), info, start, selection, reopens);
        if (!frames.ok()) return frames.error();
        return std::unique_ptr<media::FrameSource>(std::move(*frames));
    }
    const auto source = header.reader.source();
    // The target is in the film's ticks, so it can be compared with cue times.
    const std::int64_t target = seconds_to_ticks(t, info.tick_ns);
    auto cues = mkv::read_cues(source, info, tracks.video);
    // A cue list that cannot be read counts as empty, unless the provider
    // refused it for a while yet: it still counted the account's previous
    // connection after the whole wait, or said when to come back. Searching
    // the film without cues would then only ask again (each request held up
    // by the pacing gate's slow-down after a refusal) and lose the reason.
    if (!cues.ok() && (contains(cues.error().message, server::kPreviousConnectionNote) ||
                       contains(cues.error().message, server::kComeBackLaterNote)))
        return cues.error();
    if (cues.ok() && !cues->empty()) {
        // Keeps the last cue in list order whose time is at or before the target. For cues at 0,
        // 10 and 20 s and t = 15 it starts at the 10 s cue; with no such cue, start stays at the
        // first cluster.
        for (const auto& cue : *cues)
            if (cue.time <= target) start = cue.position;
        auto frames = mkv::mkv_frames_at(std::move(header.reader), info, start, selection, reopens);
        if (!frames.ok()) return frames.error();
        return std::unique_ptr<media::FrameSource>(std::move(*frames));
    }
    // Reached with no cues, or with cues that failed without either refusal note.
    return frames_without_cues(std::move(header), url, target, selection, tracks, bounds, reopens);
}

}  // namespace

// prepare_conversion relies only on this test: any address that fails it is opened as Matroska.
bool is_mp4_family(std::string_view url) { return has_extension(url, {".mp4", ".m4v", ".mov"}); }
bool is_matroska(std::string_view url) { return has_extension(url, {".mkv"}); }

std::vector<std::string> audio_codec_ids(const std::vector<media::Track>& tracks) {
    std::vector<std::string> ids;
    for (const auto& t : tracks)
        if (t.track_type == media::kTrackAudio) ids.push_back(t.codec_id);
    return ids;
}

std::string open_refusal_message(std::string_view e) {
    return conversion::refusal_sentence(e).value_or(std::string(kCouldNotConvert));
}

// Codec private data of at least 2 bytes is used as it stands. Otherwise two bytes are packed as
// object·2048 + rate index·128 + channels·8. For example, object 2 at 48000 Hz (index 3) with 2
// channels gives 4096 + 384 + 16 = 4496 = 0x1190, so the bytes are 0x11 0x90.
AacConfig aac_config(const media::Track& track) {
    static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    AacConfig out;
    const std::uint32_t frequency = to_u32(track.sampling_frequency);
    if (track.codec_private.size() >= 2) {
        out.config = track.codec_private;
    } else {
        const unsigned object = contains(track.codec_id, "MAIN") ? 1 : contains(track.codec_id, "SSR") ? 3 : 2;
        unsigned index = 3;
        for (unsigned i = 0; i < 13; ++i) {
            // A rate missing from the table keeps index 3 (48000 Hz); skipping i = 3 changes
            // nothing, since 3 is already the default.
            if (i != 3 && kRates[i] == frequency) index = i;
        }
        const unsigned channels = std::min<std::uint32_t>(track.channels, 7);
        const unsigned value = object * 2048 + index * 128 + channels * 8;
        out.config = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
    }
    // Reads the 4-bit rate index back from whichever config was chosen. For 0x11 0x90 that is (1 &
    // 7)·2 + 1 = 3, so 48000. Indexes above 12 are not in the table, so they fall back to the
    // track's own frequency.
    const unsigned index = (out.config[0] & 7u) * 2 + (out.config[1] >> 7);
    out.sample_rate = index <= 12 ? kRates[index] : frequency;
    return out;
}

// The steps run in order and each failure returns at once. open_ms, position_ms and first_ms time
// the open, the positioning and the first output one after another, from the same start t0.
Prepared prepare_conversion(std::shared_ptr<ends::Source> source, const std::string& url, const ConvertParams& params,
                            const PrepareOptions& options) {
    const auto t0 = Clock::now();
    const bool mp4 = is_mp4_family(url);

    // 1, 2. Open, once more after a pause unless the provider said 403 or
    // 404, or said when to come back (a 429 or 509 with Retry-After).
    auto opened = open_once(source, mp4, options.sleep);
    if (!opened.ok()) {
        const std::string& e = opened.error().message;
        // Nobody waits any more (the page left): no second try either.
        if (!contains(e, "status code 403") && !contains(e, "status code 404") &&
            !contains(e, server::kComeBackLaterNote) && !(options.gone && options.gone())) {
            // With no sleep function, the second open follows at once.
            if (options.sleep) options.sleep(kRetryPause);
            opened = open_once(source, mp4, options.sleep);
        }
    }
    // After a second failure, the sentence is chosen from the status the provider answered.
    if (!opened.ok()) return ConvertError{opened.error().message, open_refusal_message(opened.error().message)};
    const std::int64_t open_ms = ms_since(t0);
    const media::ContainerInfo& info = opened->info();
    // Copied because the header that holds info is moved into the frame reader in step 7. `video`
    // and the track lists point into this copy, so they stay valid afterwards.
    const std::vector<media::Track> tracks = info.tracks;

    auto session = std::make_unique<ConvertSession>();
    ConvertSession& s = *session;
    s.duration = info.duration;
    s.tick_ns = info.tick_ns;

    // 3. Video.
    const media::Track* video = nullptr;
    // Only the first video track is used.
    for (const auto& t : tracks) {
        if (t.track_type == media::kTrackVideo) {
            video = &t;
            break;
        }
    }
    if (!video) return ConvertError{"no video track", "This video has no picture."};
    const bool avc = video->codec_id == "V_MPEG4/ISO/AVC";
    // Only AVC or HEVC is accepted, and only with codec private data, which goes into the
    // initialisation segment.
    if ((!avc && video->codec_id != "V_MPEGH/ISO/HEVC") || video->codec_private.empty()) {
        return ConvertError{"video " + video->codec_id, "This film's picture format can't play on this device."};
    }
    if (video->compressed) return ConvertError{"compressed video track", std::string(kCouldNotConvert)};
    s.video_init.codec = avc ? mp4::TrackCodec{mp4::H264{video->codec_private}}
                             : mp4::TrackCodec{mp4::Hevc{video->codec_private}};
    s.video_init.track_id = 1;
    s.video_init.timescale = 90000;
    // Width and height keep only their low 16 bits.
    s.video_init.width = static_cast<std::uint16_t>(video->pixel_width & 0xFFFF);
    s.video_init.height = static_cast<std::uint16_t>(video->pixel_height & 0xFFFF);
    s.video_number = video->number;
    s.video_default_duration = video->default_duration;

    // 4, 5. Audio.
    std::vector<media::Track> candidates;
    bool any_audio = false;
    for (const auto& t : tracks) {
        if (t.track_type != media::kTrackAudio) continue;
        any_audio = true;
        // params.a counts only these candidates, which are uncompressed tracks of a kind in
        // audio_mask, not all audio tracks. An index out of range falls back to the first
        // candidate.
        if (!t.compressed && kind_allowed(audio_codec_kind(t.codec_id), params.audio_mask)) candidates.push_back(t);
    }
    if (!candidates.empty()) {
        const media::Track& chosen = params.a < candidates.size() ? candidates[params.a] : candidates.front();
        AudioState audio;
        audio.number = chosen.number;
        audio.kind = audio_codec_kind(chosen.codec_id);
        // Only AAC gets its configuration here; other kinds leave init empty until the frames
        // supply it in step 9.
        if (audio.kind == AudioKind::Aac) {
            auto aac = aac_config(chosen);
            audio.init = mp4::InitTrack{mp4::Aac{std::move(aac.config)}, 2, aac.sample_rate, aac.sample_rate, 0, 0,
                                        static_cast<std::uint16_t>(chosen.channels & 0xFFFF)};
            audio.samples_per_frame = 1024;
        }
        s.audio = std::move(audio);
    } else if (any_audio) {
        std::string ids;
        for (const auto& id : audio_codec_ids(tracks)) ids += (ids.empty() ? "" : ", ") + id;
        return ConvertError{"sound " + ids, audio_refusal_message(tracks)};
    }

    // 6. Subtitles.
    std::vector<media::Track> subtitle_tracks;
    for (const auto& t : tracks)
        if (t.track_type == media::kTrackSubtitle) subtitle_tracks.push_back(t);
    s.session_id = conversion::new_session_id();
    // params.s counts subtitle tracks only. A side file is created only for a text subtitle, and
    // only when side files are enabled.
    if (options.side_files && params.s && *params.s < subtitle_tracks.size() &&
        is_text_subtitle(subtitle_tracks[*params.s])) {
        const media::Track& sub = subtitle_tracks[*params.s];
        const bool ass = sub.codec_id == "S_TEXT/ASS" || sub.codec_id == "S_TEXT/SSA";
        s.subtitles = conversion::create_side_file(conversion::subtitle_side_path(s.session_id), sub.number, ass);
    }

    // 7. Position.
    std::vector<std::uint64_t> selection = {s.video_number};
    if (s.audio) selection.push_back(s.audio->number);
    if (s.subtitles) selection.push_back(s.subtitles->track);
    std::string note;
    if (opened->mkv) {
        PrerollTracks tracks;
        tracks.video = s.video_number;
        if (s.subtitles) tracks.subtitles = s.subtitles->track;
        tracks.cue_ticks_without_duration = seconds_to_ticks(4, s.tick_ns);  // as long as such a cue is shown
        auto frames = matroska_frames_at(std::move(*opened->mkv), url, params.t, selection, tracks,
                                         options.without_cues, options.reopens);
        // A start the Matroska search could not place gets its own sentence rather than the
        // read-error one.
        if (!frames.ok() && frames.error().message == kNoStartHere)
            return ConvertError{std::string(kNoStartHere), std::string(kNoStartHereMessage)};
        if (!frames.ok()) return read_error(frames.error());
        s.frames = std::move(*frames);
    } else {
        // The MP4 reader's note is appended to the timing line.
        note = ", " + opened->mp4->note;
        s.frames = mp4r::mp4_frames_at(std::move(*opened->mp4), params.t, selection);
    }
    const std::int64_t position_ms = ms_since(t0) - open_ms;

    // 8. Session.
    s.url = url;
    s.track_list = tracks_json(candidates, subtitle_tracks);
    // Playback stops at t + d, in ticks.
    if (params.d) s.stop_limit = seconds_to_ticks(params.t + *params.d, s.tick_ns);

    // 9. First output: a fragment, or more while the sound's configuration
    // is still to be found in its frames.
    media::Bytes first;
    // pump_blocks returning false means there is nothing more to build. The loop otherwise stops
    // after the first fragment once there is no sound or its init is known, and each fragment
    // built is appended to `first`.
    for (int pass = 0; pass < kFirstOutputPasses; ++pass) {
        auto ready = pump_blocks(s);
        if (!ready.ok()) return read_error(ready.error());
        if (!*ready) break;
        auto fragment = build_fragment(s);
        if (!fragment.ok()) return ConvertError{fragment.error().message, std::string(kCouldNotConvert)};
        first.insert(first.end(), fragment->begin(), fragment->end());
        if (!s.audio || s.audio->init) break;
    }

    // 10. Finish.
    if (first.empty()) return ConvertError{"no frames", std::string(kCouldNotConvert)};
    if (s.audio && !s.audio->init) s.audio.reset();  // no configuration found: no sound
    std::vector<mp4::InitTrack> outputs = {s.video_init};
    if (s.audio) outputs.push_back(*s.audio->init);
    // Joined with commas, video first.
    for (const auto& c : codec_strings(outputs)) s.codecs += (s.codecs.empty() ? "" : ",") + c;
    const std::int64_t first_ms = ms_since(t0) - open_ms - position_ms;
    // For example, "tracks 120 ms, index 40 ms, first 350 kB in 200 ms"; the kB figure is integer
    // division by 1000.
    s.timing = "tracks " + std::to_string(open_ms) + " ms, index " + std::to_string(position_ms) + " ms, first " +
               std::to_string(first.size() / 1000) + " kB in " + std::to_string(first_ms) + " ms" + note;
    auto init = mp4::write_init_segment(outputs);
    if (!init.ok()) return ConvertError{init.error().message, std::string(kCouldNotConvert)};
    s.init_segment = std::move(*init);
    // The output starts with the init segment, followed by the first fragments, read from position
    // 0.
    s.output = s.init_segment;
    s.output.insert(s.output.end(), first.begin(), first.end());
    s.output_pos = 0;
    return session;
}

}  // namespace convert
