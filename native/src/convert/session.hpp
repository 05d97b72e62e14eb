// The built-in converter's state for one stream, which is also the body of
// its /remux/ answer, and the records that preparation, pump and fragment
// builder share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/model.hpp"
#include "platform/http_client.hpp"
#include "mp4/init_track.hpp"
#include "convert/side_files.hpp"

namespace convert {

// Family of an audio track; the value is its bit's position in the mask of
// families the page can play (`snd`).
enum class AudioKind : std::uint8_t { Aac = 0, Ac3 = 1, Eac3 = 2, Mp3 = 3, Unknown = 255 };

AudioKind audio_codec_kind(std::string_view codec_id);
// Whether `mask` (bit 1 << kind) lets the page play the family.
inline bool kind_allowed(AudioKind kind, std::uint32_t mask) {
    return kind != AudioKind::Unknown && ((mask >> static_cast<unsigned>(kind)) & 1u) != 0;
}

// A refusal: `detail` goes to the log, `message` is the sentence the page
// shows (the body of the 415 answer).
struct ConvertError {
    std::string detail;
    std::string message;
};

inline constexpr std::string_view kNotLoaded = "The video could not be loaded.";
inline constexpr std::string_view kCouldNotConvert = "This video could not be converted.";

// A source failure during preparation.
ConvertError load_error(const util::Error& error);

struct AudioState {
    // Decode time, in samples, at which the next audio sample starts.
    std::optional<std::int64_t> audio_time;
    std::vector<media::Frame> pending_audio;
    std::uint64_t pending_audio_cost = 0;  // frame_cost of the pending frames
    // The output track (id 2); none while its configuration is not known yet.
    std::optional<mp4::InitTrack> init;
    std::uint64_t number = 0;
    std::uint32_t samples_per_frame = 1536;
    AudioKind kind = AudioKind::Unknown;
};

// A copy of the audio output track, none while its codec is pending.
std::optional<mp4::InitTrack> audio_init_track(const AudioState& audio);

struct ConvertSession {
    std::optional<double> duration;       // seconds, when the container says
    std::optional<std::int64_t> stop_limit;  // source ticks; the stream ends at the first key frame from it
    // 90 kHz decode time at which the last video sample written ends: the
    // next fragment's video starts there, never before.
    std::optional<std::int64_t> next_video_dts;
    std::optional<AudioState> audio;
    std::optional<media::Frame> stashed_frame;  // the frame that ended the last fragment
    std::string url;
    media::Bytes init_segment;
    std::string codecs;
    std::string track_list;
    std::string session_id;
    std::string timing;
    std::vector<media::Frame> pending_video;
    std::uint64_t pending_video_cost = 0;  // frame_cost of the pending frames
    media::Bytes output;
    std::uint64_t output_pos = 0;
    std::optional<conversion::SubtitleSideFile> subtitles;
    mp4::InitTrack video_init;
    std::unique_ptr<media::FrameSource> frames;
    // The provider connections of an account that allows one at a time;
    // kept with the session, so that a continued one reads on in it.
    std::shared_ptr<platform::http_client::ConnectionGroup> connection_group;
    std::uint64_t tick_ns = 1'000'000;
    std::uint64_t video_number = 0;
    std::uint64_t video_default_duration = 0;  // ns, 0 when unknown
    std::uint32_t fragment_seq = 0;
    bool finished = false;       // the stop limit was reached
    bool video_started = false;  // the first video key frame was taken
    bool stopped = false;        // the body has ended
    bool failed = false;         // ...because reading or writing failed

    std::uint64_t pending_audio_cost() const { return audio ? audio->pending_audio_cost : 0; }
    std::size_t pending_frames() const {
        return pending_video.size() + (audio ? audio->pending_audio.size() : 0);
    }
};

// The codec string of each output track, in order.
std::vector<std::string> codec_strings(std::span<const mp4::InitTrack> tracks);

// Seconds as source ticks, saturated to the signed 64-bit range (NaN is 0).
std::int64_t seconds_to_ticks(double seconds, std::uint64_t tick_ns);

}  // namespace convert
