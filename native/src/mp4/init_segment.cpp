#include "mp4/init_segment.hpp"

#include <algorithm>

#include "mp4/esds.hpp"

namespace mp4 {

namespace {

void unity_matrix(BoxWriter& w) {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) w.u32(v);
}

void append_trex(BoxWriter& w, std::span<const InitTrack> tracks) {
    for (const auto& t : tracks) {
        w.begin_full_box("trex", 0, 0);
        w.u32(t.track_id);
        w.u32(1);  // default sample description index
        w.u32(0);  // default sample duration
        w.u32(0);  // default sample size
        w.u32(0);  // default sample flags
        w.end_box();
    }
}

void mvhd(BoxWriter& w, std::span<const InitTrack> tracks) {
    w.begin_full_box("mvhd", 0, 0);
    w.u32(0);     // creation time
    w.u32(0);     // modification time
    w.u32(1000);  // timescale
    w.u32(0);     // duration
    w.u32(0x00010000);  // rate
    w.u16(0x0100);      // volume
    w.zeros(10);
    unity_matrix(w);
    w.zeros(24);
    std::uint32_t next = 1;
    if (!tracks.empty()) {
        auto largest = std::max_element(tracks.begin(), tracks.end(),
                                        [](const InitTrack& a, const InitTrack& b) { return a.track_id < b.track_id; });
        next = largest->track_id + 1u;  // unsigned: the largest id wraps to 0
    }
    w.u32(next);
    w.end_box();
}

void tkhd(BoxWriter& w, const InitTrack& t) {
    w.begin_full_box("tkhd", 0, 3);  // enabled, in movie
    w.u32(0);  // creation time
    w.u32(0);  // modification time
    w.u32(t.track_id);
    w.u32(0);  // reserved
    w.u32(0);  // duration
    w.zeros(8);
    w.u16(0);  // layer
    w.u16(0);  // alternate group
    w.u16(is_video(t.codec) ? 0 : 0x0100);
    w.u16(0);  // reserved
    unity_matrix(w);
    w.u32(std::uint32_t{t.width} << 16);
    w.u32(std::uint32_t{t.height} << 16);
    w.end_box();
}

void visual_entry(BoxWriter& w, const InitTrack& t, std::string_view type, std::string_view config_type,
                  ByteView config) {
    w.begin_box(type);
    w.zeros(6);
    w.u16(1);  // data reference index
    w.zeros(16);
    w.u16(t.width);
    w.u16(t.height);
    w.u32(0x00480000);  // 72 dpi across
    w.u32(0x00480000);  // and down
    w.u32(0);
    w.u16(1);  // frame count
    w.zeros(32);  // compressor name
    w.u16(0x0018);  // depth
    w.u16(0xFFFF);  // pre-defined
    w.begin_box(config_type);
    w.bytes(config);
    w.end_box();
    w.end_box();
}

// The 28 bytes that every audio sample entry starts with.
void begin_audio_entry(BoxWriter& w, const InitTrack& t, std::string_view type) {
    w.begin_box(type);
    w.zeros(6);
    w.u16(1);  // data reference index
    w.zeros(8);
    w.u16(t.channels);
    w.u16(16);  // sample size
    w.u16(0);   // pre-defined
    w.u16(0);   // reserved
    // 16.16 fixed point: a rate above 65535 Hz cannot be stated here.
    w.u32(t.sample_rate > 0xFFFF ? 0 : t.sample_rate << 16);
}

void sample_entry(BoxWriter& w, const InitTrack& t) {
    struct Visitor {
        BoxWriter& w;
        const InitTrack& t;
        void operator()(const H264& c) { visual_entry(w, t, "avc1", "avcC", c.avcc); }
        void operator()(const Hevc& c) { visual_entry(w, t, "hvc1", "hvcC", c.hvcc); }
        void operator()(const Aac& c) {
            begin_audio_entry(w, t, "mp4a");
            append_esds(w, t.track_id, 0x40, c.audio_specific_config);
            w.end_box();
        }
        void operator()(const Ac3& c) {
            begin_audio_entry(w, t, "ac-3");
            w.begin_box("dac3");
            w.bytes(c.dac3);
            w.end_box();
            w.end_box();
        }
        void operator()(const Eac3& c) {
            begin_audio_entry(w, t, "ec-3");
            w.begin_box("dec3");
            w.bytes(c.dec3);
            w.end_box();
            w.end_box();
        }
        void operator()(const Mp3&) {
            begin_audio_entry(w, t, "mp4a");
            append_esds(w, t.track_id, 0x6B, {});
            w.end_box();
        }
        void operator()(const Flac& c) {
            begin_audio_entry(w, t, "fLaC");
            w.begin_full_box("dfLa", 0, 0);
            w.u8(0x80);  // last metadata block, type 0 (STREAMINFO)
            // The block's 24-bit length in full: a longer block than the
            // usual 34 bytes must not leave a wrong length behind.
            if (c.streaminfo.size() > 0xFFFFFF)
                w.fail("FLAC STREAMINFO of " + std::to_string(c.streaminfo.size()) + " bytes is too long");
            w.u24(static_cast<std::uint32_t>(c.streaminfo.size() & 0xFFFFFF));
            w.bytes(c.streaminfo);
            w.end_box();
            w.end_box();
        }
    };
    std::visit(Visitor{w, t}, t.codec);
}

void empty_table(BoxWriter& w, std::string_view type) {
    w.begin_full_box(type, 0, 0);
    w.u32(0);  // entry count
    w.end_box();
}

void trak(BoxWriter& w, const InitTrack& t) {
    const bool video = is_video(t.codec);
    w.begin_box("trak");
    tkhd(w, t);
    w.begin_box("mdia");

    w.begin_full_box("mdhd", 0, 0);
    w.u32(0);  // creation time
    w.u32(0);  // modification time
    w.u32(t.timescale);
    w.u32(0);       // duration
    w.u16(0x55C4);  // "und"
    w.u16(0);
    w.end_box();

    w.begin_full_box("hdlr", 0, 0);
    w.u32(0);
    w.fourcc(video ? "vide" : "soun");
    w.zeros(12);
    for (char c : std::string_view(video ? "Video" : "Sound")) w.u8(static_cast<std::uint8_t>(c));
    w.u8(0);
    w.end_box();

    w.begin_box("minf");
    if (video) {
        w.begin_full_box("vmhd", 0, 1);
        w.zeros(8);  // graphics mode and colour
    } else {
        w.begin_full_box("smhd", 0, 0);
        w.zeros(4);  // balance and reserved
    }
    w.end_box();
    w.begin_box("dinf");
    w.begin_full_box("dref", 0, 0);
    w.u32(1);
    w.begin_full_box("url ", 0, 1);  // the media is in this file
    w.end_box();
    w.end_box();
    w.end_box();

    w.begin_box("stbl");
    w.begin_full_box("stsd", 0, 0);
    w.u32(1);
    sample_entry(w, t);
    w.end_box();
    empty_table(w, "stts");
    empty_table(w, "stsc");
    w.begin_full_box("stsz", 0, 0);
    w.u32(0);  // sample size
    w.u32(0);  // sample count
    w.end_box();
    empty_table(w, "stco");
    w.end_box();  // stbl

    w.end_box();  // minf
    w.end_box();  // mdia
    w.end_box();  // trak
}

}  // namespace

util::Result<Bytes> write_init_segment(std::span<const InitTrack> tracks) {
    BoxWriter w;
    w.begin_box("ftyp");
    w.fourcc("iso5");
    w.u32(512);
    w.fourcc("iso5");
    w.fourcc("iso6");
    w.fourcc("mp41");
    w.end_box();

    w.begin_box("moov");
    mvhd(w, tracks);
    for (const auto& t : tracks) trak(w, t);
    w.begin_box("mvex");
    append_trex(w, tracks);
    w.end_box();
    w.end_box();
    return std::move(w).finish();
}

util::Result<Bytes> trex_boxes(std::span<const InitTrack> tracks) {
    BoxWriter w;
    append_trex(w, tracks);
    return std::move(w).finish();
}

}  // namespace mp4
