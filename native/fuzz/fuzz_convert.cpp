// The built-in converter over a file in memory: preparation (open, track
// choice, start position, first output) and then the pump and fragment
// builder to the end of the stream, with side files off. The first four
// bytes choose the request; the rest is the file.
//   byte 0: bit 0 MP4 (else Matroska), bit 1 a play length, bit 2 a
//           subtitle choice, bits 3-7 the audio choice
//   byte 1: start time in quarter seconds; byte 2: play length in quarter
//   seconds (plus a quarter); byte 3: low nibble the subtitle choice, high
//   nibble the audio families left out
#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/fragment_builder.hpp"
#include "convert/preparation.hpp"
#include "convert/pump.hpp"
#include "memory_source.hpp"

// The fuzzer links the converter without the helper around it. The side
// files are off, and the protocol's headers (form encoding) are not made.
namespace conversion {
std::filesystem::path subtitle_side_path(std::string_view id) { return std::string(id); }
std::optional<SubtitleSideFile> create_side_file(std::filesystem::path, std::uint64_t, bool) { return std::nullopt; }
SubtitleSideFile::SubtitleSideFile(SubtitleSideFile&& o) noexcept
    : path(std::move(o.path)), track(o.track), file(std::move(o.file)), is_ass(o.is_ass) {}
SubtitleSideFile& SubtitleSideFile::operator=(SubtitleSideFile&& o) noexcept {
    path = std::move(o.path);
    track = o.track;
    file = std::move(o.file);
    is_ass = o.is_ass;
    return *this;
}
SubtitleSideFile::~SubtitleSideFile() = default;
}  // namespace conversion
namespace server {
void append_hex(std::string_view bytes, std::string& out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
}
}  // namespace server
namespace platform::url {
void form_encode_append(std::string&, std::string_view) {}
}  // namespace platform::url

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    convert::ConvertParams params;
    params.t = data[1] / 4.0;
    if (data[0] & 2) params.d = (data[2] + 1) / 4.0;
    if (data[0] & 4) params.s = data[3] & 15;
    params.a = data[0] >> 3;
    params.audio_mask = 31u & ~static_cast<std::uint32_t>(data[3] >> 4);
    const std::string url = (data[0] & 1) ? "http://127.0.0.1/f.mp4" : "http://127.0.0.1/f.mkv";

    auto source = std::make_shared<testutil::MemorySource>(std::string(reinterpret_cast<const char*>(data + 4), size - 4));
    convert::PrepareOptions options;
    options.sleep = [](std::chrono::milliseconds) {};
    options.side_files = false;
    auto prepared = convert::prepare_conversion(source, url, params, options);
    auto* session = std::get_if<std::unique_ptr<convert::ConvertSession>>(&prepared);
    if (!session) return 0;
    convert::ConvertSession& s = **session;
    // To the stop limit, then once more past it as a `next` request would.
    for (int round = 0; round < 2; ++round) {
        for (;;) {
            auto ready = convert::pump_blocks(s);
            if (!ready.ok() || !*ready) break;
            if (!convert::build_fragment(s).ok()) break;
        }
        s.finished = false;
        s.stop_limit.reset();
    }
    return 0;
}
