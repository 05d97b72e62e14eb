// Subtitle side files: the WebVTT file a conversion writes beside its
// stream, its delayed removal, and the /subs/ route that hands out what was
// added since the page's last poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "util/result.hpp"

namespace conversion {

// "brellowind-subs-{id}.vtt" in the temporary folder.
std::filesystem::path subtitle_side_path(std::string_view session_id);

// Opens for reading; writers and deleters are never blocked by it.
util::Result<platform::UniqueFd> open_for_read(const std::filesystem::path& path);

// Thread body: waits the removal delay (120 s), then deletes the file;
// failures are ignored.
void delayed_remove(std::filesystem::path path);
// Runs delayed_remove on a new detached thread.
void start_delayed_remove(std::filesystem::path path);

// The built-in converter's side file. Dropping it starts the delayed
// removal, then closes the file.
struct SubtitleSideFile {
    std::filesystem::path path;
    std::uint64_t track = 0;
    platform::UniqueFd file;
    bool is_ass = false;

    SubtitleSideFile() = default;
    SubtitleSideFile(SubtitleSideFile&& o) noexcept;
    SubtitleSideFile& operator=(SubtitleSideFile&& o) noexcept;
    ~SubtitleSideFile();
};

// Creates (or empties) the file at `path` and writes the "WEBVTT" header;
// none on any failure, and then no file is left at `path`.
std::optional<SubtitleSideFile> create_side_file(std::filesystem::path path, std::uint64_t track, bool is_ass);

// Tests only: the wait before a side file is deleted (default 120 s).
void set_removal_delay_for_tests(std::chrono::milliseconds delay);

}  // namespace conversion
