// The fMP4 writer on a real film's frames: FFmpeg's packets of generated
// films, cut into fragments the way the converter cuts them, written with
// the writer and read back by mp4box.js (testkit/mp4check, an independent
// parser) for the box tree, the codec strings, every sample's times, flags
// and bytes; then decoded by FFmpeg, which must find no error.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <map>

#include "media_tools.hpp"
#include "mp4/ac3_syncframe.hpp"
#include "mp4/codec_string.hpp"
#include "mp4/fragment.hpp"
#include "mp4/init_segment.hpp"
#include "testutil.hpp"

namespace json = boost::json;

namespace {

// A packet as ffprobe reports it. key is set when its flags contain K.
struct Packet {
    std::int64_t pts = 0;  // milliseconds (Matroska)
    bool key = false;
    std::vector<std::uint8_t> data;
};

// Fields ffprobe does not report for the stream stay 0, such as channels for video.
struct Stream {
    std::vector<std::uint8_t> extradata;
    int width = 0, height = 0, channels = 0, sample_rate = 0;
    std::vector<Packet> packets;
};

// ffprobe's hex dump: "00000000: 0b77 1e26 ...  .w.&": the digits sit
// between column 10 and column 49 of each line.
std::vector<std::uint8_t> from_dump(std::string_view dump) {
    // Each line's digits come from a fixed column range with spaces removed and are read two at a
    // time as hex. Lines shorter than 10 characters, such as a trailing empty one, are skipped.
    // substr clamps a shorter last line at its end, and an odd leftover digit is dropped.
    std::vector<std::uint8_t> out;
    while (!dump.empty()) {
        auto nl = dump.find('\n');
        auto line = dump.substr(0, nl);
        // A last line without a newline takes the rest and empties the dump, so the loop ends.
        dump = nl == std::string_view::npos ? std::string_view() : dump.substr(nl + 1);
        if (line.size() < 10) continue;
        std::string digits;
        for (char c : line.substr(10, 39))
            if (c != ' ') digits += c;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One stream of a file with all its packets, as FFmpeg demultiplexes it.
// ffprobe -select_streams X -show_streams -show_packets -show_data -of json FILE
Stream probe_stream(const std::filesystem::path& file, const std::string& which) {
    // Only the first entry of "streams" is read below, which select_streams makes the chosen
    // stream.
    auto r = media_tools::run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", which, "-show_streams",
                                                   "-show_packets", "-show_data", "-of", "json", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    Stream s;
    auto doc = json::parse(r.out).as_object();
    const auto& st = doc.at("streams").as_array().at(0).as_object();
    s.extradata = from_dump(json::value_to<std::string>(st.at("extradata")));
    if (auto w = st.if_contains("width")) s.width = static_cast<int>(w->as_int64());
    if (auto h = st.if_contains("height")) s.height = static_cast<int>(h->as_int64());
    if (auto c = st.if_contains("channels")) s.channels = static_cast<int>(c->as_int64());
    // ffprobe gives sample_rate as a JSON string, hence stoi.
    if (auto sr = st.if_contains("sample_rate")) s.sample_rate = std::stoi(json::value_to<std::string>(*sr));
    // A time base of 1/1000 makes pts milliseconds, and the conversions to 90 kHz and 48 kHz by
    // multiplying by 90 and 48 rely on that.
    EXPECT_EQ(json::value_to<std::string>(st.at("time_base")), "1/1000");
    for (const auto& p : doc.at("packets").as_array()) {
        const auto& o = p.as_object();
        Packet k;
        k.pts = o.at("pts").as_int64();
        k.key = json::value_to<std::string>(o.at("flags")).find('K') != std::string::npos;
        k.data = from_dump(json::value_to<std::string>(o.at("data")));
        // Checks that the dump parse recovered every byte of the packet.
        EXPECT_EQ(k.data.size(), std::stoul(json::value_to<std::string>(o.at("size"))));
        s.packets.push_back(std::move(k));
    }
    return s;
}

// A 32-bit hash built byte by byte, xor then multiply, wrapping modulo 2^32. It is compared with
// the checker's hash of the bytes it finds for each sample, so a wrong data offset or size shows
// up.
std::uint32_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t h = 0x811c9dc5;
    for (auto b : bytes) h = (h ^ b) * 0x01000193u;
    return h;
}

// What one sample should look like to a reader of the file.
struct Expected {
    std::int64_t dts = 0, pts = 0;  // in the track's timescale
    std::uint32_t duration = 0, size = 0, hash = 0;
    bool sync = false;
};

enum class Audio { Aac, Ac3, Eac3 };

// fragment_tracks and tfdt record what each fragment holds, since audio may be absent from some
// fragments. samples lists every sample per track in write order, and check_film walks the
// checker's report against all three.
struct Written {
    std::vector<std::uint8_t> file;
    std::vector<mp4::InitTrack> tracks;
    std::vector<std::vector<std::uint32_t>> fragment_tracks;  // track ids per fragment
    std::map<std::uint32_t, std::vector<Expected>> samples;   // by track id
    std::map<std::uint32_t, std::vector<std::uint64_t>> tfdt;  // by track id, per fragment
};

// Cuts the video at key frames (the test films have one every 2 s) and
// gives each fragment the audio up to the next cut, with 90 kHz video
// decode times that rise strictly and a running audio sample clock.
Written write_film(const Stream& video, bool hevc, const Stream& audio, Audio kind) {
    Written w;
    // Video is always track 1 at 90 kHz and audio always track 2 at 48 kHz. The audio starts as
    // AAC with the stream's extradata and is replaced below for AC-3 and E-AC-3.
    mp4::InitTrack v{hevc ? mp4::TrackCodec{mp4::Hevc{video.extradata}} : mp4::TrackCodec{mp4::H264{video.extradata}},
                     1, 90000, 0, static_cast<std::uint16_t>(video.width), static_cast<std::uint16_t>(video.height), 0};
    mp4::InitTrack a{mp4::Aac{audio.extradata}, 2, 48000, 48000, 0, 0, static_cast<std::uint16_t>(audio.channels)};
    std::uint32_t samples_per_frame = 1024;
    if (kind == Audio::Ac3) {
        // The dac3 payload and the channel count are read from the first packet's bytes, and every
        // AC-3 frame lasts 1536 samples.
        auto c = mp4::dac3_payload(audio.packets.at(0).data);
        EXPECT_TRUE(c);
        a.codec = mp4::Ac3{c->dac3};
        a.channels = c->channels;
        samples_per_frame = 1536;
    } else if (kind == Audio::Eac3) {
        // E-AC-3 frames can differ in sample count, so each packet's duration is taken from its
        // own bytes below rather than from samples_per_frame.
        auto c = mp4::dec3_payload(audio.packets.at(0).data);
        EXPECT_TRUE(c);
        a.codec = mp4::Eac3{c->dec3};
        a.channels = c->channels;
    }
    // The channel count read from the bitstream must match ffprobe's.
    EXPECT_EQ(a.channels, audio.channels);
    w.tracks = {v, a};
    auto init = mp4::write_init_segment(w.tracks);
    EXPECT_TRUE(init.ok());
    w.file = *init;

    // These are the indices of key packets plus the packet count as an end marker; fragment f
    // covers cuts[f] up to, but not including, cuts[f + 1].
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < video.packets.size(); ++i)
        if (video.packets[i].key) cuts.push_back(i);
    cuts.push_back(video.packets.size());
    std::optional<std::int64_t> last_dts;
    std::size_t next_audio = 0;
    // pts is in milliseconds, so multiplying by 48 gives 48 kHz samples: 21 ms becomes 1008.
    std::int64_t audio_clock = audio.packets.at(0).pts * 48;  // ms to 48 kHz samples
    for (std::size_t f = 0; f + 1 < cuts.size(); ++f) {
        mp4::FragmentTrack vt{{}, {}, 0, 1};
        std::vector<std::int64_t> p;
        // Presentation times in 90 kHz units: 40 ms becomes 3600.
        for (std::size_t i = cuts[f]; i < cuts[f + 1]; ++i) p.push_back(video.packets[i].pts * 90);
        // Decode times are the sorted presentation times, raised where needed so that each is
        // above the one before it, also across fragments through last_dts. For example, {3600,
        // 3600} after a fragment ending at 3600 becomes {3601, 3602}.
        std::vector<std::int64_t> d = p;
        std::sort(d.begin(), d.end());
        for (std::size_t i = 0; i < d.size(); ++i) {
            const std::optional<std::int64_t> before = i ? std::optional(d[i - 1]) : last_dts;
            if (before && *before >= d[i]) d[i] = *before + 1;
        }
        // The fragment's last sample ends where the next fragment's first packet is presented, if
        // that lies beyond the last decode time. Otherwise it ends 3600 later, which is 40 ms at
        // 90 kHz.
        const std::int64_t end = cuts[f + 1] < video.packets.size() && video.packets[cuts[f + 1]].pts * 90 > d.back()
                                     ? video.packets[cuts[f + 1]].pts * 90
                                     : d.back() + 3600;
        for (std::size_t i = 0; i < p.size(); ++i) {
            const auto& pk = video.packets[cuts[f] + i];
            // Each duration is the gap to the next decode time, so tfdt plus the running durations
            // gives back every decode time.
            const auto duration = static_cast<std::uint32_t>((i + 1 < d.size() ? d[i + 1] : end) - d[i]);
            // The composition offset is pts minus dts and may be negative.
            vt.samples.push_back({duration, static_cast<std::uint32_t>(pk.data.size()),
                                  static_cast<std::int32_t>(p[i] - d[i]), pk.key});
            vt.data.insert(vt.data.end(), pk.data.begin(), pk.data.end());
            w.samples[1].push_back({d[i], p[i], duration, static_cast<std::uint32_t>(pk.data.size()), fnv1a(pk.data), pk.key});
        }
        // d is sorted, so its front is the fragment's smallest decode time.
        vt.base_decode_time = static_cast<std::uint64_t>(d.front());
        last_dts = d.back();

        // The audio traf starts at the clock value before its first packet.
        mp4::FragmentTrack at{{}, {}, static_cast<std::uint64_t>(audio_clock), 2};
        const bool last = cuts[f + 1] == video.packets.size();
        // Audio packets go into this fragment while they start before the video packet at the next
        // cut. The last fragment takes all the packets that are left.
        while (next_audio < audio.packets.size() &&
               (last || audio.packets[next_audio].pts < video.packets[cuts[f + 1]].pts)) {
            const auto& pk = audio.packets[next_audio++];
            const std::uint32_t duration = kind == Audio::Eac3 ? mp4::ac3_frame_samples(pk.data) : samples_per_frame;
            at.samples.push_back({duration, static_cast<std::uint32_t>(pk.data.size()), 0, true});
            at.data.insert(at.data.end(), pk.data.begin(), pk.data.end());
            w.samples[2].push_back({audio_clock, audio_clock, duration, static_cast<std::uint32_t>(pk.data.size()),
                                    fnv1a(pk.data), true});
            // The sample clock keeps to the source's times within a frame.
            EXPECT_NEAR(double(audio_clock) / 48000, double(pk.pts) / 1000, 0.033) << "audio packet " << next_audio;
            // The clock advances by the frame's samples rather than following each packet's pts,
            // so audio decode times have no gaps.
            audio_clock += duration;
        }
        std::vector<mp4::FragmentTrack> tracks = {vt};
        // A fragment with no audio gets no audio traf, and fragment_tracks records that.
        if (!at.samples.empty()) tracks.push_back(at);
        w.fragment_tracks.emplace_back();
        for (const auto& t : tracks) {
            w.fragment_tracks.back().push_back(t.track_id);
            w.tfdt[t.track_id].push_back(t.base_decode_time);
        }
        // Sequence numbers start at 1, as the check expects.
        auto bytes = mp4::write_fragment(static_cast<std::uint32_t>(f + 1), tracks);
        EXPECT_TRUE(bytes.ok());
        w.file.insert(w.file.end(), bytes->begin(), bytes->end());
    }
    return w;
}

// The checker's notation: a box's children appear in brackets after its type, separated by spaces.
std::string moov_tree(const std::string& video_entry, const std::string& audio_entry) {
    auto trak = [](const std::string& header, const std::string& entry) {
        return "trak[tkhd mdia[mdhd hdlr minf[" + header + " dinf[dref[url ]] stbl[stsd[" + entry +
               "] stts stsc stsz stco]]]]";
    };
    return "moov[mvhd " + trak("vmhd", video_entry) + " " + trak("smhd", audio_entry) + " mvex[trex trex]]";
}

void check_film(const std::filesystem::path& film, bool hevc, const std::string& audio_stream, Audio kind,
                const std::string& audio_entry) {
    const Stream video = probe_stream(film, "v:0");
    const Stream audio = probe_stream(film, audio_stream);
    ASSERT_GT(video.packets.size(), 100u);
    ASSERT_GT(audio.packets.size(), 100u);
    const Written w = write_film(video, hevc, audio, kind);

    testutil::TempDir dir;
    const auto out = dir.path / "out.mp4";
    // The file is written to disk for the node checker and for ffmpeg.
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(w.file.data()),
                                               static_cast<std::streamsize>(w.file.size()));

    // node testkit/mp4check/check.js out.mp4
    auto checker = media_tools::run(
        "/usr/bin/node", {(films::repo_root() / "testkit" / "mp4check" / "check.js").string(), out.string()});
    ASSERT_EQ(checker.status, 0) << checker.err;
    const auto doc = json::parse(checker.out).as_object();
    // The checker reports a parse failure in "error", which is null when there is none.
    EXPECT_TRUE(doc.at("error").is_null()) << checker.out.substr(0, 300);

    // The top level is ftyp, moov, then one moof and mdat pair per written fragment.
    std::vector<std::string> top = {"ftyp", "moov"};
    for (std::size_t i = 0; i < w.fragment_tracks.size(); ++i) top.insert(top.end(), {"moof", "mdat"});
    EXPECT_EQ(json::value_to<std::vector<std::string>>(doc.at("top")), top);
    EXPECT_EQ(json::value_to<std::string>(doc.at("moov")),
              moov_tree(hevc ? "hvc1[hvcC]" : "avc1[avcC]", audio_entry));
    const auto& brands = doc.at("brands").as_object();
    EXPECT_EQ(json::value_to<std::string>(brands.at("major")), "iso5");
    EXPECT_EQ(json::value_to<std::vector<std::string>>(brands.at("compatible")),
              (std::vector<std::string>{"iso5", "iso6", "mp41"}));

    // Its own reading of the codec configuration gives our codec strings.
    const auto& tracks = doc.at("tracks").as_array();
    ASSERT_EQ(tracks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& t = tracks[i].as_object();
        // The checker's tracks are compared index by index with w.tracks, so they must come in
        // moov order.
        EXPECT_EQ(t.at("id").as_int64(), w.tracks[i].track_id);
        EXPECT_EQ(json::value_to<std::string>(t.at("codec")), mp4::writer_codec_string(w.tracks[i]));
        EXPECT_EQ(t.at("timescale").as_int64(), w.tracks[i].timescale);
    }
    EXPECT_EQ(tracks[0].at("width").as_int64(), video.width);
    EXPECT_EQ(tracks[0].at("height").as_int64(), video.height);
    EXPECT_EQ(tracks[1].at("sample_rate").as_int64(), 48000);
    EXPECT_EQ(tracks[1].at("channels").as_int64(), audio.channels);

    // Every fragment, run and sample: decode times from tfdt and the
    // durations, presentation times with the composition offsets, key
    // flags, and the bytes that the run's data offset points at.
    const auto& fragments = doc.at("fragments").as_array();
    ASSERT_EQ(fragments.size(), w.fragment_tracks.size());
    // These are per-track counters: seen indexes the expected samples and fragment_of the recorded
    // tfdt values. The fragment index f would be wrong for an audio track that is missing from
    // some fragments.
    std::map<std::uint32_t, std::size_t> seen, fragment_of;
    for (std::size_t f = 0; f < fragments.size(); ++f) {
        const auto& fr = fragments[f].as_object();
        EXPECT_EQ(fr.at("sequence").as_int64(), static_cast<std::int64_t>(f + 1));
        const auto& trafs = fr.at("trafs").as_array();
        ASSERT_EQ(trafs.size(), w.fragment_tracks[f].size());
        for (std::size_t k = 0; k < trafs.size(); ++k) {
            const auto& traf = trafs[k].as_object();
            const auto id = static_cast<std::uint32_t>(traf.at("track").as_int64());
            ASSERT_EQ(id, w.fragment_tracks[f][k]);
            // dts starts at the traf's tfdt and advances by each sample's duration, so a wrong
            // duration also shows in the next sample's decode time.
            std::int64_t dts = traf.at("tfdt").as_int64();
            EXPECT_EQ(dts, static_cast<std::int64_t>(w.tfdt.at(id).at(fragment_of[id]++)));
            EXPECT_EQ(traf.at("tfdt_version").as_int64(), 1);
            const auto& runs = traf.at("runs").as_array();
            ASSERT_EQ(runs.size(), 1u);
            for (const auto& sv : runs[0].at("samples").as_array()) {
                const auto& s = sv.as_object();
                const Expected& e = w.samples.at(id).at(seen[id]++);
                SCOPED_TRACE("track " + std::to_string(id) + " sample " + std::to_string(seen[id] - 1));
                EXPECT_EQ(dts, e.dts);
                // Adding cto to the decode time gives the presentation time.
                EXPECT_EQ(dts + s.at("cto").as_int64(), e.pts);
                EXPECT_EQ(s.at("duration").as_int64(), e.duration);
                EXPECT_EQ(s.at("size").as_int64(), e.size);
                EXPECT_EQ(s.at("sync").as_bool(), e.sync);
                ASSERT_FALSE(s.at("hash").is_null());
                EXPECT_EQ(s.at("hash").as_int64(), e.hash);
                dts += s.at("duration").as_int64();
                if (::testing::Test::HasFailure()) return;  // one sample's story is enough
            }
        }
    }
    // Each packet was written, and read back, exactly once.
    EXPECT_EQ(seen[1], video.packets.size());
    EXPECT_EQ(seen[2], audio.packets.size());
    // Video presentation times are the source's, in 90 kHz units.
    for (std::size_t i = 0; i < video.packets.size(); ++i) EXPECT_EQ(w.samples.at(1)[i].pts, video.packets[i].pts * 90);

    // ffmpeg -v error -xerror -i out.mp4 -f null -
    auto decode = media_tools::run("/usr/bin/ffmpeg",
                                   {"-nostdin", "-v", "error", "-xerror", "-i", out.string(), "-f", "null", "-"});
    // -xerror makes ffmpeg stop with a nonzero status at the first error, and at -v error any
    // message on stderr counts as a failure too.
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
}

}  // namespace

class WriterFilm : public ::testing::Test {
protected:
    // films::ensure is expected to return an empty string when both films are available.
    static void SetUpTestSuite() { ASSERT_EQ(films::ensure({"film.mkv", "hevc.mkv"}), ""); }
};

TEST_F(WriterFilm, H264WithAac) { check_film(films::film("film.mkv"), false, "a:0", Audio::Aac, "mp4a[esds]"); }

// "a:1" is the film's second audio stream, the 5.1 one, written as AC-3.
TEST_F(WriterFilm, H264WithAc3Surround) {
    check_film(films::film("film.mkv"), false, "a:1", Audio::Ac3, "ac-3[dac3]");
}

TEST_F(WriterFilm, HevcWithAac) { check_film(films::film("hevc.mkv"), true, "a:0", Audio::Aac, "mp4a[esds]"); }

TEST_F(WriterFilm, H264WithEac3Surround) {
    // The E-AC-3 film is made by re-encoding that second audio stream while copying the picture.
    // In the new file it is the only audio stream, so it is "a:0".
    testutil::TempDir dir;
    const auto film = dir.path / "eac3.mkv";
    // The film's picture and its 5.1 sound as E-AC-3.
    ASSERT_EQ(media_tools::ffmpeg({"-i", films::film("film.mkv").string(), "-map", "0:v", "-map", "0:a:1", "-c:v",
                                   "copy", "-c:a", "eac3", "-f", "matroska", film.string()}),
              "");
    check_film(film, false, "a:0", Audio::Eac3, "ec-3[dec3]");
}
