#include "convert/mkv_start.hpp"

#include <algorithm>
#include <limits>

#include "convert/pump.hpp"
#include "mkv/element_header.hpp"
#include "mkv/ids.hpp"

namespace convert {

namespace {

// A VINT at b[at]: its length and value; none when it runs past the end or
// is longer than `max_len`. `marker` keeps the length bits (element IDs).
struct Vint {
    std::size_t len;
    std::uint64_t value;
    bool unknown;
};
std::optional<Vint> read_vint(const media::Bytes& b, std::size_t at, std::size_t max_len, bool marker) {
    if (at >= b.size()) return std::nullopt;
    const auto len = static_cast<std::size_t>(mkv::vint_length(b[at]));
    if (len > max_len || at + len > b.size()) return std::nullopt;
    std::uint64_t v = marker ? b[at] : (b[at] & (0xFF >> len));
    bool ones = (b[at] & (0xFF >> len)) == (0xFF >> len);
    for (std::size_t i = 1; i < len; ++i) {
        v = (v << 8) | b[at + i];
        ones = ones && b[at + i] == 0xFF;
    }
    return Vint{len, v, !marker && ones};
}

bool may_follow_timecode(std::uint64_t id) {
    return id == mkv::id::kSimpleBlock || id == mkv::id::kBlockGroup || id == 0xA7 /* Position */ ||
           id == 0xAB /* PrevSize */ || id == 0x5854 /* SilentTracks */ || id == 0xAF /* EncryptedBlock */ ||
           id == mkv::id::kCluster;
}

// The Timecode of a Cluster whose ID ends just before b[at]; none when the
// bytes there do not look like a Cluster.
std::optional<std::int64_t> cluster_timecode(const media::Bytes& b, std::size_t at) {
    auto size = read_vint(b, at, 8, false);
    if (!size) return std::nullopt;
    at += size->len;
    for (int child = 0; child < 4; ++child) {
        auto id = read_vint(b, at, 4, true);
        if (!id) return std::nullopt;
        auto len = read_vint(b, at + id->len, 8, false);
        if (!len || len->unknown) return std::nullopt;
        at += id->len + len->len;
        if (id->value == mkv::id::kTimecode) {
            if (len->value > 8 || at + len->value > b.size()) return std::nullopt;
            std::uint64_t tc = 0;
            for (std::size_t i = 0; i < len->value; ++i) tc = (tc << 8) | b[at + i];
            at += len->value;
            if (at < b.size()) {
                auto next = read_vint(b, at, 4, true);
                if (!next || !may_follow_timecode(next->value)) return std::nullopt;
            }
            return static_cast<std::int64_t>(std::min<std::uint64_t>(tc, std::numeric_limits<std::int64_t>::max()));
        }
        if (id->value != 0xBF /* CRC-32 */ && id->value != 0xEC /* Void */) return std::nullopt;
        if (len->value > b.size() - std::min<std::uint64_t>(at, b.size())) return std::nullopt;
        at += len->value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ClusterAt> cluster_from(media::PositionedReader& reader, std::uint64_t from, std::uint64_t end) {
    if (from >= end) return std::nullopt;
    // Read in pieces, so that a Cluster near `from` costs one piece, with a
    // little past the window so that a Cluster found near its end can be checked.
    constexpr std::uint64_t kPiece = 64 * 1024;
    constexpr std::size_t kLookAhead = 64;
    const std::uint64_t stop = std::min<std::uint64_t>(end, from + kClusterScanWindow + kLookAhead);
    const std::uint64_t scan_end = std::min<std::uint64_t>(end, from + kClusterScanWindow);
    if (!reader.seek(from).ok()) return std::nullopt;
    media::Bytes b;
    std::size_t i = 0;  // next offset (from `from`) to look at
    while (from + i < scan_end) {
        const std::uint64_t have = from + b.size();
        if (have < stop && b.size() - std::min(b.size(), i) < kLookAhead + 4) {
            auto piece = reader.read_vec(std::min<std::uint64_t>(kPiece, stop - have));
            if (!piece.ok()) return std::nullopt;
            b.insert(b.end(), piece->begin(), piece->end());
            continue;
        }
        if (i + 4 > b.size()) break;
        if (b[i] == 0x1F && b[i + 1] == 0x43 && b[i + 2] == 0xB6 && b[i + 3] == 0x75) {
            if (auto tc = cluster_timecode(b, i + 4)) return ClusterAt{from + i, *tc};
        }
        ++i;
    }
    return std::nullopt;
}

std::uint64_t bisect_clusters(media::PositionedReader& reader, std::uint64_t first_cluster, std::uint64_t total,
                              std::int64_t target) {
    auto first = cluster_from(reader, first_cluster, total);
    if (!first || first->position != first_cluster || first->timecode >= target) return first_cluster;
    std::uint64_t lo = first_cluster;
    std::uint64_t hi = total;
    // Each round halves the span, so 64 rounds cover any file.
    for (int round = 0; round < 64 && hi > lo && hi - lo > kClusterScanWindow; ++round) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto probe = cluster_from(reader, mid, hi);
        if (probe && probe->timecode <= target) {
            lo = probe->position;
        } else {
            hi = mid;
        }
    }
    return lo;
}

util::Result<Preroll> preroll(media::FrameSource& frames, std::uint64_t video_track, std::int64_t target) {
    Preroll out;
    std::uint64_t bytes = 0;
    bool seen_key = false;  // any video key frame, before or after the target
    while (bytes <= kMaxPrerollBytes && out.frames.size() < kMaxPrerollFrames) {
        auto next = frames.next_frame();
        if (!next.ok()) return next.error();
        if (!*next) break;
        media::Frame f = std::move(**next);
        const bool key = f.track == video_track && f.keyframe;
        if (key && f.timestamp <= target) {
            out.frames.clear();
            bytes = 0;
            out.found_key = true;
        } else if (!seen_key && !key) {
            continue;  // nothing before the first key frame could be shown
        }
        seen_key = seen_key || key;
        bytes += frame_cost(f);
        out.frames.push_back(std::move(f));
        if (key && out.frames.back().timestamp > target) break;
    }
    return out;
}

media::Result<std::optional<media::Frame>> ReplayFrames::next_frame() {
    if (!ahead_.empty()) {
        media::Frame f = std::move(ahead_.front());
        ahead_.pop_front();
        return std::optional<media::Frame>(std::move(f));
    }
    return rest_->next_frame();
}

}  // namespace convert
