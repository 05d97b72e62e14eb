// The generated test films and the test provider that serves them, for the
// conversion tests and benchmarks. The films are made once per build folder
// (testkit/provider/make-films.js, cached under "films" beside the test
// program); the provider runs as a child process on a free port.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace films {

inline std::filesystem::path repo_root() {
#ifdef BRELLOWIND_REPO_DIR
    return std::filesystem::weakly_canonical(BRELLOWIND_REPO_DIR);
#endif
    // Included through "../tests" as well: resolve the dots first. (With a
    // compiler launcher the file name may be relative to the build folder.)
    return std::filesystem::weakly_canonical(__FILE__).parent_path().parent_path().parent_path();
}

inline std::filesystem::path program_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::temp_directory_path() : exe.parent_path();
}

inline std::filesystem::path films_dir() { return program_folder() / "films"; }

// Reads a child's output to the end and waits for it; its exit status.
inline int finish(platform::SpawnedChild& child, std::string* out = nullptr, std::string* err = nullptr) {
    char buf[4096];
    for (int fd : {child.out.get(), child.err.get()}) {
        std::string* sink = fd == child.out.get() ? out : err;
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            if (sink) sink->append(buf, static_cast<std::size_t>(n));
    }
    auto status = child.process.wait();
    return status.ok() && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Makes the named films (none: the tests' set) unless they exist; one test
// process at a time makes them, the others wait for it. Empty on success,
// else what went wrong.
inline std::string ensure(const std::vector<std::string>& names = {}) {
    std::filesystem::create_directories(films_dir());
    platform::UniqueFd lock(::open((films_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return "cannot lock the films folder";
    std::vector<std::string> args = {(repo_root() / "testkit" / "provider" / "make-films.js").string(),
                                     films_dir().string()};
    args.insert(args.end(), names.begin(), names.end());
    auto child = platform::spawn_piped("/usr/bin/node", args);
    if (!child) return "node: " + child.error().message;
    std::string err;
    int rc = finish(*child, nullptr, &err);
    return rc == 0 ? std::string() : "make-films failed: " + err;
}

inline std::filesystem::path film(const std::string& name) { return films_dir() / name; }

// The test provider serving the films at /movie/u/p/{name}; with a second
// port, the same routes on another server.
struct Provider {
    std::optional<platform::SpawnedChild> child;
    std::uint16_t port = 0;
    std::uint16_t second_port = 0;

    explicit Provider(bool second = false) {
        std::vector<std::string> args = {(repo_root() / "testkit" / "provider" / "server.js").string(), "--port", "0",
                                         "--media-dir", films_dir().string()};
        if (second) args.insert(args.end(), {"--second-port", "0"});
        auto c = platform::spawn_piped("/usr/bin/node", args);
        if (!c) return;
        child.emplace(std::move(*c));
        std::string line;
        char ch;
        while (::read(child->out.get(), &ch, 1) == 1) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            // "second-port M" comes before "port N".
            if (line.rfind("second-port ", 0) == 0) second_port = static_cast<std::uint16_t>(std::stoi(line.substr(12)));
            if (line.rfind("port ", 0) == 0) {
                port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
                break;
            }
            line.clear();
        }
    }
    // The provider's messages stay unread; closing them is harmless.
    ~Provider() = default;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string movie(const std::string& name) const { return url("/movie/u/p/" + name); }
};

}  // namespace films
