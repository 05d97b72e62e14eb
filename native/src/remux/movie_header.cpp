// The FFmpeg remuxer's look at the start of FFmpeg's output: waiting for
// the movie header and reading the codec strings out of it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "mp4/hevc_codec_string.hpp"
#include "remux/remux.hpp"

namespace remux {

namespace {

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

bool type_is(const std::vector<std::uint8_t>& b, std::size_t box, std::string_view type) {
    return std::memcmp(b.data() + box + 4, type.data(), 4) == 0;
}

void append_hex2(std::string& out, std::uint8_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[v >> 4];
    out += digits[v & 0xF];
}

// Appends one read of at most kReadBlock bytes; fails at the end of the output.
util::Result<void> read_more(int fd, std::vector<std::uint8_t>& head) {
    const std::size_t old = head.size();
    head.resize(old + kReadBlock);
    for (;;) {
        ssize_t n = ::read(fd, head.data() + old, kReadBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            head.resize(old);
            return util::Error(std::generic_category().message(err));
        }
        head.resize(old + static_cast<std::size_t>(n));
        if (n == 0) return util::Error("the output ended before the movie header");
        return {};
    }
}

}  // namespace

std::optional<std::size_t> find_child_box(const std::vector<std::uint8_t>& head, std::size_t start, std::size_t end,
                                          std::string_view type) {
    const std::size_t limit = std::min(end, head.size());
    std::size_t pos = start;
    while (pos <= limit && limit - pos >= 8) {
        const std::uint32_t size = be32(head, pos);
        if (size < 8) return std::nullopt;
        if (type_is(head, pos, type)) return pos + 8;
        pos += size;
    }
    return std::nullopt;
}

void moov_codec_strings(std::vector<std::uint8_t>& head, std::size_t start, std::size_t end,
                        std::vector<std::string>& out) {
    end = std::min(end, head.size());
    std::size_t pos = start;
    while (pos <= end && end - pos >= 8) {
        const std::uint32_t size = be32(head, pos);
        if (size < 8 || size > end - pos) return;
        const std::size_t box_end = pos + size;
        if (type_is(head, pos, "moov") || type_is(head, pos, "trak") || type_is(head, pos, "mdia") ||
            type_is(head, pos, "minf") || type_is(head, pos, "stbl")) {
            moov_codec_strings(head, pos + 8, box_end, out);
        } else if (type_is(head, pos, "stsd")) {
            // Past the header, version, flags and entry count: the sample entries.
            moov_codec_strings(head, pos + 16, box_end, out);
        } else if (type_is(head, pos, "avc1") || type_is(head, pos, "avc3")) {
            // 86: the entry header and a visual sample entry's fixed fields.
            if (auto p = find_child_box(head, pos + 86, box_end, "avcC"); p && *p + 4 <= head.size()) {
                std::string s = "avc1.";
                append_hex2(s, head[*p + 1]);
                append_hex2(s, head[*p + 2]);
                append_hex2(s, head[*p + 3]);
                out.push_back(std::move(s));
            }
        } else if (type_is(head, pos, "hev1") || type_is(head, pos, "hvc1")) {
            // The page's media source is asked about, and given, hvc1.
            std::memcpy(head.data() + pos + 4, "hvc1", 4);
            if (auto p = find_child_box(head, pos + 86, box_end, "hvcC"); p && *p <= head.size())
                out.push_back(mp4::hevc_codec_string(std::span<const std::uint8_t>(head).subspan(*p)));
        } else if (type_is(head, pos, "mp4a")) {
            out.push_back("mp4a.40.2");
        }
        pos = box_end;
    }
}

bool wait_for_output(int out_fd, const platform::http::Request* client, const std::function<bool()>& stop) {
    if (out_fd < 0) return true;  // the read reports it
    // Leaving as the request counts it: before the answer, the end of the
    // request stream too; after it, a hang-up or an error only.
    const int client_fd = client ? client->socket_fd() : -1;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {client_fd, client ? client->leave_events() : short(0), 0}};
    const nfds_t count = client_fd >= 0 ? 2 : 1;
    for (;;) {
        if (stop && stop()) return false;
        const int ready = ::poll(fds, count, stop ? 200 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (ready == 0) continue;
        // The client first: output waiting for a client that left is of no use.
        if (count == 2 && client->left_by(fds[1].revents)) return false;
        // Asked again: what made FFmpeg's output end (the stream taken over)
        // may have come while this waited.
        if (stop && stop()) return false;
        if (fds[0].revents != 0) return true;
    }
}

util::Result<std::vector<std::uint8_t>> read_movie_header(int out_fd, const platform::http::Request* client,
                                                          const std::function<bool()>& stop) {
    std::vector<std::uint8_t> head;
    std::size_t box = 0;
    auto more = [&]() -> util::Result<void> {
        if (!wait_for_output(out_fd, client, stop)) return util::Error(util::ErrorKind::Interrupted, "the client went away");
        return read_more(out_fd, head);
    };
    for (;;) {
        while (head.size() < box + 8)
            if (auto r = more(); !r) return r.error();
        const std::uint32_t size = be32(head, box);
        if (size < 8) return util::Error("a box smaller than 8 bytes");
        if (type_is(head, box, "moov")) {
            const std::size_t header_end = box + size;
            while (head.size() < header_end)
                if (auto r = more(); !r) return r.error();
            return head;
        }
        box += size;
        if (box > kMaxBoxStart) return util::Error("no movie header in the first 1 MiB");
    }
}

}  // namespace remux
