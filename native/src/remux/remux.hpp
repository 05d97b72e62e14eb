// The FFmpeg remuxer: /remux/ answered by the FFmpeg program that ships
// beside the executable, reading the film through the helper's own proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/process.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace remux {

inline constexpr std::size_t kReadBlock = 16384;
inline constexpr std::size_t kMaxBoxStart = 1048576;
inline constexpr std::size_t kErrorBuffer = 8192;
inline constexpr std::size_t kTailLines = 30;
inline constexpr std::size_t kFailureTextChars = 600;
// A line of FFmpeg's messages longer than this is taken as it is so far.
inline constexpr std::size_t kMaxMessageLine = 65536;

// What FFmpeg's error stream told so far.
struct FfmpegLog {
    std::optional<double> duration;
    std::vector<std::string> header_lines;  // before "Output #0" / "Stream mapping"
    std::deque<std::string> tail;           // the last kTailLines lines
    bool header_done = false;
    bool stream_ended = false;  // the reader has read FFmpeg's error stream to its end
    // FFmpeg's input address as given to it. A line after the header lines
    // that begins with it and ": " reports a failed read of the input
    // (unless it warns of something "corrupt").
    std::string input;
    bool input_failed = false;
    bool tail_overwritable = false;  // the tail's last line was a progress line
};
using SharedLog = std::shared_ptr<util::Guarded<FfmpegLog>>;

// Thread body: reads FFmpeg's error stream line by line into the log. A
// line ends at a line feed, a carriage return and line feed, or a lone
// carriage return (FFmpeg's progress lines); bytes that are not UTF-8 become
// U+FFFD.
void ffmpeg_log_reader(SharedLog log, platform::UniqueFd err);
// One line into the log, as the reader does it. A progress line (one ended
// by a lone carriage return) is replaced in the tail by the line after it,
// as a terminal shows it.
void record_log_line(FfmpegLog& log, std::string line, bool progress = false);

// The seconds of a "Duration: HH:MM:SS.ss, ..." line; none for anything else.
std::optional<double> parse_duration_line(std::string_view line);

// The track list text from FFmpeg's description of its input.
std::string ffmpeg_tracks_json(const std::vector<std::string>& header_lines);

// The codec strings of the sample entries in the boxes of head[start, end);
// hev1 entries are renamed hvc1 in place.
void moov_codec_strings(std::vector<std::uint8_t>& head, std::size_t start, std::size_t end,
                        std::vector<std::string>& out);
// The payload offset of the first box of `type` in head[start, end).
std::optional<std::size_t> find_child_box(const std::vector<std::uint8_t>& head, std::size_t start, std::size_t end,
                                          std::string_view type);

// Waits until FFmpeg's output has something to read (or has ended); false
// as soon as the client (none: nullptr) has left, or `stop` (asked a few
// times a second) says that nobody waits for the output any more.
bool wait_for_output(int out_fd, const platform::http::Request* client, const std::function<bool()>& stop = {});

// Reads FFmpeg's output until it holds the whole movie header; the bytes
// read (possibly more than the header). Fails on a read error, the end of
// the output, a box smaller than 8 bytes or one starting past 1 MiB, and
// with the kind Interrupted as soon as wait_for_output gives up.
util::Result<std::vector<std::uint8_t>> read_movie_header(int out_fd, const platform::http::Request* client = nullptr,
                                                          const std::function<bool()>& stop = {});

// FFmpeg's arguments after the program path.
std::vector<std::string> ffmpeg_arguments(double start, std::uint32_t audio, std::optional<std::uint32_t> subtitle,
                                          const std::string& input,
                                          const std::optional<std::filesystem::path>& side_file);

// The FFmpeg program beside the executable, if any.
std::optional<std::filesystem::path> find_ffmpeg();
// Tests only: the folder taken as the executable's (none: the real one).
void set_executable_folder_for_tests(std::optional<std::filesystem::path> folder);

// The streamed body of a successful answer. Dropping it runs remux_teardown.
struct RemuxBody {
    platform::ChildProcess child;
    std::vector<std::uint8_t> head;
    std::size_t position = 0;
    std::optional<std::filesystem::path> side_file;
    platform::UniqueFd out;
    // FFmpeg's provider connections for an account that allows one at a time.
    std::shared_ptr<platform::http_client::ConnectionGroup> group;

    RemuxBody() = default;
    RemuxBody(RemuxBody&&) = delete;
    RemuxBody& operator=(RemuxBody&&) = delete;
    ~RemuxBody();
};

// Head bytes first, then FFmpeg's output; 0 at the end.
util::Result<std::size_t> read_remux_body(RemuxBody& body, std::span<char> dest);
// Stops and reaps FFmpeg, schedules the side file's removal, closes the pipe.
void remux_teardown(RemuxBody& body);

}  // namespace remux
