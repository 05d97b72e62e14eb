// Running FFmpeg's tools (and other helpers) from the media tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// ffprobe's count of the first video stream's packets, as text.
inline std::string video_packets(const std::filesystem::path& file) {
    auto r = run("/usr/bin/ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                      "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
    return r.status == 0 ? r.out : "ffprobe failed: " + r.err;
}

// The FFmpeg processes whose parent is `parent` (zombies included).
inline std::vector<pid_t> ffmpeg_children(pid_t parent = ::getpid()) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (!dir) return found;
    while (auto* e = ::readdir(dir)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in(std::filesystem::path("/proc") / e->d_name / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == parent && comm == "ffmpeg") found.push_back(pid);
    }
    ::closedir(dir);
    return found;
}

}  // namespace media_tools
