#include "convert/mkv_start.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "convert/session.hpp"
#include "util/guarded.hpp"

#include "convert/pump.hpp"
#include "gate.hpp"
#include "mkv/element_header.hpp"
#include "mkv/frames.hpp"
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

}  // namespace

std::optional<std::int64_t> cluster_timecode_at(const media::Bytes& b, std::size_t at) {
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

// ---- Clusters remembered per film ----

namespace {

struct FilmClusters {
    std::uint64_t total = 0;
    std::uint64_t last_use = 0;
    std::vector<ClusterAt> clusters;  // by position
};
struct ClusterMemory {
    std::map<std::string, FilmClusters> films;
    std::uint64_t uses = 0;
};
util::Guarded<ClusterMemory>& cluster_memory() {
    static util::Guarded<ClusterMemory> memory;
    return memory;
}

}  // namespace

std::vector<ClusterAt> remembered_clusters(const std::string& url, std::uint64_t total) {
    auto lock = cluster_memory().lock();
    if (lock.marked()) return {};
    auto it = lock->films.find(url);
    if (it == lock->films.end() || it->second.total != total) return {};
    it->second.last_use = ++lock->uses;
    return it->second.clusters;
}

void remember_cluster(const std::string& url, std::uint64_t total, ClusterAt cluster) {
    auto lock = cluster_memory().lock();
    if (lock.marked()) return;
    auto& films = lock->films;
    auto it = films.find(url);
    if (it == films.end() || it->second.total != total) {
        if (it == films.end() && films.size() >= kRememberedFilms) {
            auto oldest = films.begin();
            for (auto f = films.begin(); f != films.end(); ++f)
                if (f->second.last_use < oldest->second.last_use) oldest = f;
            films.erase(oldest);
        }
        it = films.insert_or_assign(url, FilmClusters{total, 0, {}}).first;
    }
    FilmClusters& film = it->second;
    film.last_use = ++lock->uses;
    auto& list = film.clusters;
    auto at = std::lower_bound(list.begin(), list.end(), cluster.position,
                               [](const ClusterAt& c, std::uint64_t p) { return c.position < p; });
    if (at != list.end() && at->position == cluster.position) return;
    if (list.size() >= kRememberedClusters) {
        // Full: every other one goes, so that the film stays covered evenly.
        std::vector<ClusterAt> kept;
        for (std::size_t i = 0; i < list.size(); i += 2) kept.push_back(list[i]);
        list = std::move(kept);
        at = std::lower_bound(list.begin(), list.end(), cluster.position,
                              [](const ClusterAt& c, std::uint64_t p) { return c.position < p; });
    }
    list.insert(at, cluster);
}

void forget_clusters() {
    auto lock = cluster_memory().lock();
    lock.clear_mark();
    lock->films.clear();
}

// ---- Probing ----

namespace {

// A Cluster found by a probe, with the probe's connection: the bytes read
// from the Cluster on, and the reader of the rest.
struct Probe {
    ClusterAt cluster;
    std::string head;
    std::unique_ptr<util::ByteReader> rest;
};

// Opens the film at `from` (one provider request) and reads on to the first
// Cluster that starts before `end` and within the scan window; none when
// there is none or reading fails.
std::optional<Probe> probe_cluster(ends::Source& source, std::uint64_t from, std::uint64_t end) {
    if (from >= end) return std::nullopt;
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr std::size_t kLookAhead = 64;
    const std::uint64_t scan_end = std::min<std::uint64_t>(end, from + kClusterScanWindow);
    auto opened = source.open_at(from);
    if (!opened.ok()) return std::nullopt;
    std::unique_ptr<util::ByteReader> reader = std::move(*opened);
    media::Bytes b;
    bool at_end = false;
    std::size_t i = 0;  // next offset (from `from`) to look at
    while (from + i < scan_end) {
        if (!at_end && b.size() - std::min(b.size(), i) < kLookAhead + 4) {
            const std::size_t have = b.size();
            b.resize(have + kPiece);
            auto n = reader->read(std::span<char>(reinterpret_cast<char*>(b.data() + have), kPiece));
            if (!n.ok() && n.error().kind == util::ErrorKind::Interrupted) {
                b.resize(have);
                continue;
            }
            if (!n.ok()) return std::nullopt;
            b.resize(have + *n);
            at_end = *n == 0;
            continue;
        }
        if (i + 4 > b.size()) break;
        if (b[i] == 0x1F && b[i + 1] == 0x43 && b[i + 2] == 0xB6 && b[i + 3] == 0x75) {
            if (auto tc = cluster_timecode_at(b, i + 4)) {
                Probe p;
                p.cluster = ClusterAt{from + i, *tc};
                p.head.assign(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
                p.rest = std::move(reader);
                return p;
            }
        }
        ++i;
    }
    return std::nullopt;
}

// A source whose first request at one offset is a connection already open
// (a probe's); every other request goes to the film's own source.
class HandoffSource final : public ends::Source {
public:
    HandoffSource(std::shared_ptr<ends::Source> inner, std::uint64_t offset, std::unique_ptr<util::ByteReader> ready)
        : inner_(std::move(inner)), offset_(offset), ready_(std::move(ready)) {}
    util::Result<std::unique_ptr<util::ByteReader>> open_at(std::uint64_t offset) override {
        if (ready_ && offset == offset_) return std::move(ready_);
        ready_.reset();
        return inner_->open_at(offset);
    }
    std::optional<std::uint64_t> total_len() override { return inner_->total_len(); }

private:
    std::shared_ptr<ends::Source> inner_;
    std::uint64_t offset_;
    std::unique_ptr<util::ByteReader> ready_;
};

// The time of one start so far, less its waits for the pacing gate's turns:
// those are the other streams' doing, not the film's (and there are no more
// of them than the start's requests).
class StartClock {
public:
    explicit StartClock(std::chrono::milliseconds limit)
        : from_(std::chrono::steady_clock::now()), gate_from_(gate::waited_on_this_thread()), limit_(limit) {}
    bool up() const {
        const auto spent = std::chrono::steady_clock::now() - from_;
        return spent - (gate::waited_on_this_thread() - gate_from_) > limit_;
    }

private:
    std::chrono::steady_clock::time_point from_;
    std::chrono::steady_clock::duration gate_from_;
    std::chrono::milliseconds limit_;
};

// The film's source for one start: requests are counted and refused past
// the start's bounds until the start is over (lift).
class BoundedSource final : public ends::Source {
public:
    BoundedSource(std::shared_ptr<ends::Source> inner, std::size_t most, StartClock clock)
        : inner_(std::move(inner)), most_(most), clock_(clock) {}
    util::Result<std::unique_ptr<util::ByteReader>> open_at(std::uint64_t offset) override {
        if (bounded_) {
            if (left() == 0) return util::Error(std::string(kNoStartHere));
            ++opened_;
        }
        return inner_->open_at(offset);
    }
    std::optional<std::uint64_t> total_len() override { return inner_->total_len(); }
    void lift() { bounded_ = false; }
    // Requests still allowed (none once the time is up).
    std::size_t left() const { return clock_.up() || opened_ >= most_ ? 0 : most_ - opened_; }

private:
    std::shared_ptr<ends::Source> inner_;
    std::size_t most_;
    StartClock clock_;
    std::size_t opened_ = 0;
    bool bounded_ = true;
};

// A point of the film's byte/time line: a Cluster, or an end of the film
// whose time is assumed (the first Cluster at 0, the end at the Duration).
struct Point {
    std::uint64_t position = 0;
    std::int64_t time = 0;
};

// The byte position where time `goal` is expected between two points.
std::uint64_t estimate(const Point& lo, const Point& hi, std::int64_t goal) {
    if (hi.position <= lo.position) return lo.position;
    if (hi.time <= lo.time) return lo.position + (hi.position - lo.position) / 2;
    if (goal <= lo.time) return lo.position;
    if (goal >= hi.time) return hi.position;
    const long double share = static_cast<long double>(goal - lo.time) / static_cast<long double>(hi.time - lo.time);
    return lo.position + static_cast<std::uint64_t>(share * static_cast<long double>(hi.position - lo.position));
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    const __int128 v = static_cast<__int128>(a) - b;
    return v < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                        : static_cast<std::int64_t>(v);
}

}  // namespace

util::Result<Preroll> preroll(media::FrameSource& frames, const PrerollTracks& tracks, std::int64_t target,
                              bool give_up, const std::function<bool()>& over) {
    Preroll out;
    // Subtitle frames from before the kept key frame whose cue is still on
    // screen at the target: they go out first.
    std::deque<media::Frame> early_cues;
    auto still_shown = [&](const media::Frame& f) {
        const std::int64_t length = f.duration ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                     *f.duration, std::numeric_limits<std::int64_t>::max()))
                                               : tracks.cue_ticks_without_duration;
        return static_cast<__int128>(f.timestamp) + length > target;
    };
    std::uint64_t bytes = 0;
    bool seen_key = false;  // any video key frame, before or after the target
    while (bytes <= kMaxPrerollBytes && out.frames.size() + early_cues.size() < kMaxPrerollFrames) {
        auto next = frames.next_frame();
        if (!next.ok()) return next.error();
        if (!*next) break;
        if (over && over()) return util::Error(std::string(kNoStartHere));
        media::Frame f = std::move(**next);
        const bool video = f.track == tracks.video;
        const bool key = video && f.keyframe;
        const bool cue = tracks.subtitles && f.track == *tracks.subtitles;
        if (key && f.timestamp <= target) {
            for (auto& kept : out.frames)
                if (tracks.subtitles && kept.track == *tracks.subtitles && still_shown(kept))
                    early_cues.push_back(std::move(kept));
            out.frames.clear();
            bytes = 0;
            out.found_key = true;
        } else if (!seen_key && !key) {
            if (video && give_up && f.timestamp > target) {
                out.gave_up = true;
                break;
            }
            if (cue && still_shown(f)) early_cues.push_back(std::move(f));
            continue;  // nothing before the first key frame could be shown
        }
        if (video && !out.found_key && give_up && f.timestamp > target) {
            out.gave_up = true;
            break;
        }
        seen_key = seen_key || key;
        bytes += frame_cost(f);
        out.frames.push_back(std::move(f));
        if (key && out.frames.back().timestamp > target) break;
    }
    for (auto it = early_cues.rbegin(); it != early_cues.rend(); ++it) out.frames.push_front(std::move(*it));
    return out;
}

media::Result<std::unique_ptr<media::FrameSource>> frames_without_cues(mkv::MkvHeader header, const std::string& url,
                                                                      std::int64_t target,
                                                                      const std::vector<std::uint64_t>& selection,
                                                                      const PrerollTracks& tracks,
                                                                      const StartBounds& bounds,
                                                                      const mkv::ReopenRules& reopens) {
    const media::ContainerInfo info = header.info;
    const StartClock clock(bounds.time);
    const auto source = std::make_shared<BoundedSource>(header.reader.source(), bounds.requests, clock);
    std::uint64_t read_on_the_way = 0;  // film bytes read by every attempt so far
    const std::optional<std::uint64_t> total = source->total_len();
    // The reader of the header stands in the first Cluster: reading from
    // there costs no request while it is kept (it is let go before a probe,
    // so that the film never holds two connections).
    std::optional<media::PositionedReader> first_reader(std::move(header.reader));
    first_reader->use_source(source);  // its retries and moves count too

    std::vector<ClusterAt> known;
    if (total) known = remembered_clusters(url, *total);
    auto learn = [&](ClusterAt c) {
        auto at = std::lower_bound(known.begin(), known.end(), c.position,
                                   [](const ClusterAt& k, std::uint64_t p) { return k.position < p; });
        if (at == known.end() || at->position != c.position) known.insert(at, c);
        if (total) remember_cluster(url, *total, c);
    };
    const Point first{info.first_cluster, 0};
    std::optional<Point> end;
    if (total && info.duration && *total > info.first_cluster) {
        end = Point{*total, seconds_to_ticks(*info.duration, info.tick_ns)};
    }
    // Probes aim this far before the time, so that the Cluster they find
    // lies before it and the frames are read on from there.
    const std::int64_t lead = seconds_to_ticks(3, info.tick_ns);

    std::int64_t goal = target;
    for (int attempt = 0;; ++attempt) {
        // The nearest points around the goal.
        Point lo = first;
        for (const auto& c : known)
            if (c.timecode <= goal && c.position >= lo.position) lo = {c.position, c.timecode};
        std::optional<Point> hi = end;
        for (const auto& c : known) {
            if (c.timecode > goal && c.position > lo.position) {
                if (!hi || c.position < hi->position) hi = Point{c.position, c.timecode};
                break;  // by position: the first one after `lo` is the nearest
            }
        }
        if (hi && hi->position <= lo.position) hi.reset();

        std::optional<Probe> open;  // a probe's connection, standing at `lo`
        // Each probe leaves a request for the read that follows it.
        for (int probe = 0; probe < kMaxProbes && total && source->left() > 1; ++probe) {
            const Point upper = hi ? *hi : Point{*total, std::numeric_limits<std::int64_t>::max()};
            const std::uint64_t expected = hi ? estimate(lo, *hi, goal) : lo.position + (*total - lo.position) / 2;
            if (expected <= lo.position + kReadForwardBytes) break;  // reading on costs less than a request
            std::uint64_t aim = hi ? estimate(lo, *hi, saturating_sub(goal, lead)) : expected;
            aim = std::max(aim, lo.position + 1);
            if (aim >= upper.position) break;
            open.reset();
            first_reader.reset();
            auto found = probe_cluster(*source, aim, upper.position);
            if (!found) {
                // No Cluster from `aim` to the bound or in the window: what
                // is wanted lies before it.
                hi = Point{aim, upper.time};
                continue;
            }
            learn(found->cluster);
            if (found->cluster.timecode <= goal) {
                lo = {found->cluster.position, found->cluster.timecode};
                open = std::move(found);
            } else {
                hi = Point{found->cluster.position, found->cluster.timecode};
            }
        }

        // Read from `lo`: on the probe's connection, the header's reader, or
        // a new request.
        std::optional<media::PositionedReader> reader;
        if (open && open->cluster.position == lo.position) {
            auto handoff = std::make_shared<HandoffSource>(
                source, lo.position,
                std::make_unique<ends::HeadThenReader>(std::move(open->head), std::move(open->rest)));
            auto r = media::PositionedReader::open(handoff, lo.position);
            if (!r.ok()) return r.error();
            reader.emplace(std::move(*r));
        } else if (lo.position == info.first_cluster && first_reader) {
            reader.emplace(std::move(*first_reader));
        } else {
            first_reader.reset();
            auto r = media::PositionedReader::open(source, lo.position);
            if (!r.ok()) return r.error();
            reader.emplace(std::move(*r));
        }
        first_reader.reset();
        open.reset();
        auto frames = mkv::mkv_frames_at(std::move(*reader), info, lo.position, selection, reopens);
        if (!frames.ok()) return frames.error();
        const bool last = attempt + 1 >= kMaxAttempts || lo.position == info.first_cluster;
        // On the way to the time, elements are read on within the bytes
        // left (the requests would not be bounded otherwise), and a larger
        // one is passed by one of the start's requests.
        mkv::MkvFrames& reading = **frames;
        const std::uint64_t before = read_on_the_way;
        auto over = [&] {
            read_on_the_way = before + reading.passed();
            return read_on_the_way > bounds.bytes || clock.up();
        };
        reading.set_bound(mkv::ReadBound{bounds.bytes - std::min(before, bounds.bytes), over, std::string(kNoStartHere)});
        auto kept = preroll(reading, tracks, target, !last, over);
        if (!kept.ok()) return kept.error();
        if (!kept->gave_up) {
            // Clusters whose times do not grow with their place lead the
            // estimates astray: a start that found no picture near the time
            // is refused rather than played from elsewhere.
            for (const auto& f : kept->frames) {
                if (f.track != tracks.video) continue;
                const __int128 off = static_cast<__int128>(f.timestamp) - target;
                if ((off < 0 ? -off : off) > seconds_to_ticks(kFarFromTime.count(), info.tick_ns))
                    return util::Error(std::string(kNoStartHere));
                break;
            }
            reading.set_bound(std::nullopt);
            source->lift();
            return std::unique_ptr<media::FrameSource>(
                std::make_unique<ReplayFrames>(std::move(kept->frames), std::move(*frames)));
        }
        // The key frame lies before this Cluster: look again from before it.
        goal = saturating_sub(lo.time, 1);
    }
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
