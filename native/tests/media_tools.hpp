// Running FFmpeg's tools (and other helpers) from the media tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "films.hpp"

namespace media_tools {

struct Run {
    int status = -1;  // exit status; -1 when it did not start or was killed
    std::string out, err;
};

inline Run run(const std::string& program, const std::vector<std::string>& args) {
    Run r;
    auto child = platform::spawn_piped(program, args);
    if (!child) {
        r.err = program + ": " + child.error().message;
        return r;
    }
    r.status = films::finish(*child, &r.out, &r.err);
    return r;
}

// FFmpeg quietly, overwriting its output; the error text when it fails.
inline std::string ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-nostdin", "-hide_banner", "-v", "error", "-y"});
    auto r = run("/usr/bin/ffmpeg", args);
    return r.status == 0 ? std::string() : "ffmpeg failed (" + std::to_string(r.status) + "): " + r.err;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace media_tools
