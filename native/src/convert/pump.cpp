/*
 * Pulls frames one at a time from the session's frame source, or first the frame stashed when the
 * last fragment was cut, and sorts them by track number. Video frames from the first key frame on
 * join the pending video. Audio frames join the pending audio once the output track's
 * configuration is known. Subtitle frames become cues appended to the side file. pump_blocks
 * returns true when the pending frames make a fragment, and the frame that cut it is kept so that
 * the next call starts with it.
 */
#include "convert/pump.hpp"

#include <unistd.h>

#include <cerrno>

#include "convert/webvtt_cues.hpp"
#include "mp4/ac3_syncframe.hpp"

namespace convert {

namespace {

// Whether (later − earlier) × tick_ns is at least `ns`, computed exactly:
// the product itself may not fit even 128 bits.
bool span_at_least(std::int64_t earlier, std::int64_t later, std::uint64_t tick_ns, std::int64_t ns) {
    // Widened to 128 bits so that subtracting two 64-bit timestamps cannot overflow; a zero or
    // backward span never counts.
    const __int128 diff = static_cast<__int128>(later) - earlier;
    if (diff <= 0) return false;
    // Rounds `ns` up to whole ticks, so only tick counts are compared: with tick_ns 1,000,000 and
    // ns 1e9, 1000 ticks are needed.
    const __int128 ticks_needed = (static_cast<__int128>(ns) + tick_ns - 1) / tick_ns;
    return diff >= ticks_needed;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the cue is lost; the stream goes on
        done += static_cast<std::size_t>(n);
    }
}

// Learns the output track from a frame; false when the frame says nothing.
bool learn_audio_config(AudioState& audio, const media::Bytes& data) {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    mp4::TrackCodec codec;
    // Only AC-3, E-AC-3 and MP3 are learned from a frame here; every other kind reaches default
    // and the frame is refused.
    switch (audio.kind) {
        case AudioKind::Ac3: {
            auto c = mp4::dac3_payload(data);
            if (!c) return false;
            codec = mp4::Ac3{c->dac3};
            rate = c->sample_rate;
            channels = c->channels;
            audio.samples_per_frame = 1536;
            break;
        }
        case AudioKind::Eac3: {
            auto c = mp4::dec3_payload(data);
            if (!c) return false;
            codec = mp4::Eac3{c->dec3};
            rate = c->sample_rate;
            channels = c->channels;
            audio.samples_per_frame = c->samples_per_frame;
            break;
        }
        case AudioKind::Mp3: {
            auto c = mp3_config(data);
            if (!c) return false;
            codec = mp4::Mp3{};
            rate = c->sample_rate;
            channels = c->channels;
            audio.samples_per_frame = c->samples_per_frame;
            break;
        }
        default: return false;
    }
    // Once `init` is set, pump_blocks no longer calls this for the session's audio.
    audio.init = mp4::InitTrack{std::move(codec), 2, rate, rate, 0, 0, channels};
    return true;
}

void write_cue(ConvertSession& session, const media::Frame& frame) {
    // A frame that yields no cue block writes nothing.
    auto block = cue_block(frame, session.tick_ns, session.subtitles->is_ass);
    if (block) write_all(session.subtitles->file.get(), *block);
}

}  // namespace

void strip_adts(media::Bytes& frame) {
    // Shorter frames, and frames without the 12-bit sync word, are left as they are.
    if (frame.size() < 8 || frame[0] != 0xFF || frame[1] < 0xF0) return;
    // The header's protection-absent bit: set means no CRC and 7 bytes, clear adds a 2-byte CRC
    // for 9.
    const std::size_t header = (frame[1] & 1) ? 7 : 9;
    if (frame.size() <= header) {
        frame.clear();
        return;
    }
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(header));
}

std::optional<Mp3Config> mp3_config(const media::Bytes& frame) {
    // Needs the 11-bit MPEG frame sync: 0xFF, then a byte whose top three bits are set.
    if (frame.size() < 4 || frame[0] != 0xFF || frame[1] < 0xE0) return std::nullopt;
    // Bits 3–2 of the third byte index the rate table; index 3 is reserved.
    const unsigned rate_index = (frame[2] >> 2) & 3;
    if (rate_index == 3) return std::nullopt;
    static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
    std::uint32_t rate = kRates[rate_index];
    // Version 3 keeps the table rate, 2 halves it, 0 quarters it and 1 is reserved: index 1 with
    // version 2 gives 24000 Hz.
    const unsigned version = (frame[1] >> 3) & 3;
    if (version == 1) return std::nullopt;
    if (version == 0) rate /= 4;
    if (version == 2) rate /= 2;
    Mp3Config c;
    c.sample_rate = rate;
    // Channel mode 3 (the top two bits set) is mono.
    c.channels = frame[3] >= 0xC0 ? 1 : 2;
    c.samples_per_frame = version == 3 ? 1152 : 576;
    return c;
}

util::Result<bool> pump_blocks(ConvertSession& s) {
    // A session that reached its stop limit yields nothing more until a continuation clears
    // `finished`.
    if (s.finished) return false;
    for (;;) {
        media::Frame frame;
        if (s.stashed_frame) {
            frame = std::move(*s.stashed_frame);
            s.stashed_frame.reset();
        } else {
            auto next = s.frames->next_frame();
            if (!next.ok()) return next.error();
            // At the source's end, only pending video makes a last fragment; pending audio alone
            // is not built.
            if (!*next) return !s.pending_video.empty();
            frame = std::move(**next);
        }

        if (frame.track == s.video_number) {
            if (!s.video_started) {
                // Frames before the first key frame are dropped, so the output starts decodable.
                if (!frame.keyframe) continue;
                s.video_started = true;
            }
            if (!s.pending_video.empty()) {
                const std::int64_t first = s.pending_video.front().timestamp;
                bool cut = false;
                if (frame.keyframe && s.stop_limit && frame.timestamp >= *s.stop_limit) {
                    s.finished = true;
                    cut = true;
                } else if (frame.keyframe && span_at_least(first, frame.timestamp, s.tick_ns, 1'000'000'000)) {
                    cut = true;
                } else if (s.pending_video_cost + s.pending_audio_cost() + frame_cost(frame) > kMaxFragmentBytes ||
                           s.pending_frames() >= kMaxFragmentFrames ||
                           span_at_least(first, frame.timestamp, s.tick_ns, kMaxFragmentNs)) {
                    cut = true;
                }
                if (cut) {
                    // The cutting frame starts the next fragment.
                    s.stashed_frame = std::move(frame);
                    return true;
                }
            }
            s.pending_video_cost += frame_cost(frame);
            s.pending_video.push_back(std::move(frame));
            continue;
        }

        if (s.audio && frame.track == s.audio->number) {
            // Sound before the picture starts is dropped.
            if (!s.video_started) continue;
            AudioState& audio = *s.audio;
            if (audio.kind == AudioKind::Aac) strip_adts(frame.data);
            // Audio frames that arrive before the configuration is learned are dropped.
            if (!audio.init && !learn_audio_config(audio, frame.data)) continue;
            audio.pending_audio_cost += frame_cost(frame);
            audio.pending_audio.push_back(std::move(frame));
            // Sound that goes on where the picture has stopped is bounded too.
            if (s.pending_video_cost + audio.pending_audio_cost > kMaxFragmentBytes ||
                s.pending_frames() >= kMaxFragmentFrames)
                return true;
            continue;
        }

        // Frames of any other track are skipped.
        if (s.subtitles && frame.track == s.subtitles->track) write_cue(s, frame);
    }
}

}  // namespace convert
