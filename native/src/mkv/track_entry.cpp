/*
 * Turns the body of a Tracks element into media::Track values. collect_track_entries walks the
 * TrackEntry children in order, up to kMaxTracks. parse_track_entry fills each Track from the
 * children it knows, going down into the Video, Audio and ContentEncodings masters through the
 * helpers here. Unknown children and damaged bytes never fail the parse; a field keeps the Track's
 * default when its element is absent.
 */
#include "mkv/track_entry.hpp"

#include "mkv/ids.hpp"
#include "mkv/values.hpp"

namespace mkv {

namespace {

void read_video(ByteSpan body, media::Track& t) {
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        // Values wider than 32 bits keep only their low 32 bits.
        if (c->id == id::kPixelWidth) t.pixel_width = static_cast<std::uint32_t>(ebml_unsigned(c->body));
        if (c->id == id::kPixelHeight) t.pixel_height = static_cast<std::uint32_t>(ebml_unsigned(c->body));
    }
}

void read_audio(ByteSpan body, media::Track& t) {
    // The audio defaults are set before the walk, so an Audio element without these children still
    // gives 8000 Hz and 1 channel.
    t.sampling_frequency = 8000.0;
    t.channels = 1;
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        if (c->id == id::kSamplingFrequency) t.sampling_frequency = ebml_float(c->body);
        if (c->id == id::kChannels) t.channels = static_cast<std::uint32_t>(ebml_unsigned(c->body));
    }
}

// Header stripping (algorithm 3) gives the prefix to put back; any other
// compression, or a prefix past kMaxStripPrefix, marks the track, which the
// converter then refuses. Encryption is not looked at.
void read_compression(ByteSpan body, media::Track& t) {
    // An empty ContentCompression marks the track compressed.
    if (body.empty()) {
        t.compressed = true;
        return;
    }
    // Without ContentCompAlgo the algorithm stays 0, which is not header stripping, so the track
    // is marked compressed.
    std::uint64_t algo = 0;
    ByteSpan settings;
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        if (c->id == id::kContentCompAlgo) algo = ebml_unsigned(c->body);
        if (c->id == id::kContentCompSettings) settings = c->body;
    }
    // For example, algorithm 3 with 4 settings bytes gives a 4-byte prefix, while 65 bytes exceeds
    // kMaxStripPrefix (64). Across several ContentCompression elements the last one sets
    // strip_prefix, and a compressed mark once set is never cleared.
    if (algo == 3 && settings.size() <= kMaxStripPrefix) {
        t.strip_prefix.assign(settings.begin(), settings.end());
    } else {
        t.strip_prefix.clear();
        t.compressed = true;
    }
}

void read_encodings(ByteSpan body, media::Track& t) {
    ChildWalker encodings(body);
    while (auto encoding = encodings.next()) {
        // Only ContentCompression parts are read; the other parts of each ContentEncoding are
        // passed over.
        if (encoding->id != id::kContentEncoding) continue;
        ChildWalker parts(encoding->body);
        while (auto part = parts.next())
            if (part->id == id::kContentCompression) read_compression(part->body, t);
    }
}

}  // namespace

media::Track parse_track_entry(ByteSpan body) {
    media::Track t;  // the defaults of a TrackEntry that lacks an element
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        // A repeated child replaces the value of an earlier one.
        switch (c->id) {
            case id::kTrackNumber: t.number = ebml_unsigned(c->body); break;
            case id::kTrackType: t.track_type = ebml_unsigned(c->body); break;
            case id::kCodecId: t.codec_id = ebml_string(c->body); break;
            case id::kCodecPrivate: t.codec_private.assign(c->body.begin(), c->body.end()); break;
            case id::kLanguage: t.language = ebml_string(c->body); break;
            case id::kName: t.name = ebml_string(c->body); break;
            case id::kDefaultDuration: t.default_duration = ebml_unsigned(c->body); break;
            case id::kFlagDefault: t.flag_default = ebml_unsigned(c->body) != 0; break;
            case id::kFlagForced: t.flag_forced = ebml_unsigned(c->body) != 0; break;
            case id::kVideo: read_video(c->body, t); break;
            case id::kAudio: read_audio(c->body, t); break;
            case id::kContentEncodings: read_encodings(c->body, t); break;
            default: break;
        }
    }
    return t;
}

std::vector<media::Track> collect_track_entries(ByteSpan body) {
    std::vector<media::Track> tracks;
    ChildWalker walk(body);
    while (auto c = walk.next()) {
        if (c->id != id::kTrackEntry) continue;
        // An entry past kMaxTracks ends the walk, and the tracks kept so far are returned.
        if (tracks.size() == kMaxTracks) break;
        tracks.push_back(parse_track_entry(c->body));
    }
    return tracks;
}

}  // namespace mkv
