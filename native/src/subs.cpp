/*
 * Manages the WebVTT side file a conversion writes for each session: its path in the temporary
 * folder, its creation with the header, and its removal after a delay once the SubtitleSideFile
 * owning it is dropped or replaced. handle_subs serves the file from the byte offset in `from` and
 * returns the next offset in X-Next, so the page can poll for only what was added. The removal
 * delay is a shared atomic, read by each removal thread when it starts waiting and changed by
 * tests.
 */
#include "subs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "conversion_protocol.hpp"
#include "platform/thread.hpp"
#include "server/handlers.hpp"
#include "server/helper.hpp"
#include "server/query.hpp"

namespace conversion {

namespace {

// In milliseconds; atomic because detached removal threads read it while tests may set it from
// another thread.
std::atomic<std::int64_t> g_removal_delay_ms{120'000};

bool valid_session_id(std::string_view id) {
    // Exactly 16 hex digits in either case, so the file name built from the id holds nothing but
    // hex digits.
    if (id.size() != 16) return false;
    for (char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

}  // namespace

std::filesystem::path subtitle_side_path(std::string_view session_id) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // temp_directory_path fails when the folder it names does not exist or is no directory; /tmp
    // is used then.
    if (ec) dir = "/tmp";
    return dir / ("brellowind-subs-" + std::string(session_id) + ".vtt");
}

util::Result<platform::UniqueFd> open_for_read(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process the server starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::Error(system_error_text(errno));
    return platform::UniqueFd(fd);
}

void delayed_remove(std::filesystem::path path) {
    // The delay is read once when the wait starts; a later change does not affect threads already
    // sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_removal_delay_ms.load()));
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void start_delayed_remove(std::filesystem::path path) {
    // The lambda holds its own copy of the path, since the caller's object may be gone before the
    // wait ends.
    if (platform::spawn_detached([path] { delayed_remove(path); })) return;
    // No thread for the wait: remove the file now rather than leave it behind.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

SubtitleSideFile::SubtitleSideFile(SubtitleSideFile&& o) noexcept
    : path(std::exchange(o.path, {})), track(o.track), file(std::move(o.file)), is_ass(o.is_ass) {}

SubtitleSideFile& SubtitleSideFile::operator=(SubtitleSideFile&& o) noexcept {
    if (this != &o) {
        // `old` takes the current file; its destructor at the end of the block schedules that
        // file's removal and closes it. The self-check keeps an object from scheduling its own
        // file.
        SubtitleSideFile old(std::move(*this));
        path = std::exchange(o.path, {});
        track = o.track;
        file = std::move(o.file);
        is_ass = o.is_ass;
    }
    return *this;
}

SubtitleSideFile::~SubtitleSideFile() {
    // A moved-from object has an empty path and removes nothing; removal is only scheduled, so the
    // file is closed long before it is deleted.
    if (!path.empty()) start_delayed_remove(path);
    file.reset();
}

std::optional<SubtitleSideFile> create_side_file(std::filesystem::path path, std::uint64_t track, bool is_ass) {
    // O_TRUNC empties a file left by an earlier conversion of the same session id.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    platform::UniqueFd file(fd);
    static constexpr char header[] = "WEBVTT\n\n";
    std::size_t done = 0;
    // 8 is the header without its terminating NUL; the loop resumes after short writes and retries
    // on EINTR.
    while (done < 8) {
        ssize_t n = ::write(fd, header + done, 8 - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is taken as failure so the loop cannot spin forever.
        if (n <= 0) {
            // A file without its header is no subtitle file: /subs/ must
            // find none for the session rather than an empty one.
            file.reset();
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    SubtitleSideFile out;
    out.path = std::move(path);
    out.track = track;
    out.file = std::move(file);
    out.is_ass = is_ass;
    return out;
}

void set_removal_delay_for_tests(std::chrono::milliseconds delay) { g_removal_delay_ms.store(delay.count()); }

}  // namespace conversion

namespace server {

void handle_subs(RequestPtr req, const std::string& target) {
    // An unparseable target has no keys, so its id is missing too.
    auto id = query_value(target, "id");
    if (!id || !conversion::valid_session_id(*id)) {
        answer_text(*req, 400, "Missing or invalid id");
        return;
    }
    // A missing or unparseable `from` reads from 0, the whole file.
    std::uint64_t from = 0;
    if (auto f = query_value(target, "from"))
        if (auto v = conversion::parse_u64(*f)) from = *v;

    // Session identifiers are written in lower case; file names here tell
    // case apart, so an identifier in capitals is read in lower case to name
    // the same file.
    for (char& c : *id)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    auto file = conversion::open_for_read(conversion::subtitle_side_path(*id));
    if (!file) {
        answer_text(*req, 404, "No subtitles");
        return;
    }
    std::string body;
    // An offset beyond off_t's range fails rather than turning negative; seeking past the end
    // succeeds and reads nothing.
    bool failed = from > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
                  ::lseek(file->get(), static_cast<off_t>(from), SEEK_SET) < 0;
    char buf[16384];
    while (!failed) {
        ssize_t n = ::read(file->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    if (failed) {
        answer_text(*req, 500, "Could not read the subtitles");
        return;
    }
    // With from=8 and 120 bytes read, X-Next is 128, the offset for the next poll;
    // Access-Control-Expose-Headers lets a cross-origin page script read it.
    const std::uint64_t next = from + body.size();
    req->respond(200,
                 {{"Content-Type", "text/vtt; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Next", std::to_string(next)},
                  {"Access-Control-Expose-Headers", "X-Next"}},
                 body);
}

}  // namespace server
