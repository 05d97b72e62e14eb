// Starting a Matroska film at a time when it has no cues. Every new provider
// request is paced (a quarter second apart, 30 a minute), so the entry is
// bounded by requests, not only by bytes: the Cluster for the time is
// estimated from the film's Duration and size (and from the Clusters already
// learned of that film), each probe reads forward from its estimate to the
// next Cluster and keeps its connection, and the frames are read on from a
// found Cluster whenever that costs less than another request. The frames
// before the last video key frame at or before the time are read but not
// handed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/model.hpp"
#include "media/positioned_reader.hpp"
#include "mkv/frames.hpp"
#include "mkv/open_mkv.hpp"

namespace convert {

struct ClusterAt {
    std::uint64_t position = 0;  // of the Cluster's ID
    std::int64_t timecode = 0;   // ticks
};

// Bytes a probe looks through for a Cluster from its offset.
inline constexpr std::uint64_t kClusterScanWindow = 6 * 1024 * 1024;
// Bytes read on instead of one more provider request: about what a paced
// request start costs in waiting at a provider's usual speed.
inline constexpr std::uint64_t kReadForwardBytes = 2 * 1024 * 1024;
// Probes per attempt, and attempts (each after a start that held no key
// frame at or before the time) before the frames go on from the first key
// frame after the time.
inline constexpr int kMaxProbes = 4;
inline constexpr int kMaxAttempts = 3;

// Bounds of one start without cues: provider requests (probes, the reads
// from the Cluster found, their retries), bytes of film read on the way to
// the time, and time (less the waits for the pacing gate's turns, which
// other streams cause). Past any of them the start ends with kNoStartHere,
// so that a film whose Duration is wrong or whose Clusters lie far apart
// neither keeps the viewer waiting without a picture nor uses up the
// provider's pacing that other streams wait for.
struct StartBounds {
    std::size_t requests = 8;
    std::uint64_t bytes = 96ull * 1024 * 1024;
    std::chrono::milliseconds time{20'000};
};
// A start whose first picture lies further than this from the time asked
// (more than a long distance between key frames) is refused with
// kNoStartHere: the film's Cluster times do not follow their order.
inline constexpr std::chrono::seconds kFarFromTime{60};
inline constexpr std::string_view kNoStartHere = "no way into the film at this time without cues";
inline constexpr std::string_view kNoStartHereMessage =
    "This film has no index, so it can't start part-way. Play it from the beginning.";

// The Timecode of a Cluster whose ID ends just before b[at] (checked by its
// structure: size, Timecode, then a block or another child a Cluster begins
// with); none when the bytes there do not look like a Cluster.
std::optional<std::int64_t> cluster_timecode_at(const media::Bytes& b, std::size_t at);

// The Clusters learned of films (positions and times), kept for the next
// request of the same film: at most a few films, and a bounded number of
// Clusters each.
inline constexpr std::size_t kRememberedFilms = 4;
inline constexpr std::size_t kRememberedClusters = 4096;
std::vector<ClusterAt> remembered_clusters(const std::string& url, std::uint64_t total);
void remember_cluster(const std::string& url, std::uint64_t total, ClusterAt cluster);
void forget_clusters();  // for tests

// Frames kept by preroll: those from the last video key frame at or before
// the target on, up to and including the first video key frame after it,
// and before them the subtitle frames still on screen at the target.
struct Preroll {
    std::deque<media::Frame> frames;
    bool found_key = false;  // a key frame at or before the target was seen
    bool gave_up = false;    // stopped at the first video frame past the target, no key frame found
};

// Most bytes (each frame's record counted, see frame_cost) and most frames
// the preroll keeps; past either the frames go on from the key frame found
// so far.
inline constexpr std::uint64_t kMaxPrerollBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxPrerollFrames = 40'000;

struct PrerollTracks {
    std::uint64_t video = 0;
    std::optional<std::uint64_t> subtitles;
    std::int64_t cue_ticks_without_duration = 0;  // how long a subtitle frame without a duration stays
};

// With `give_up`, an attempt ends at the first video frame past the target
// when no key frame at or before it was seen (the key frame lies before the
// start); otherwise it reads on to the first key frame after the target.
// `over`, when given, is asked after each frame: true ends the preroll with
// the error kNoStartHere.
util::Result<Preroll> preroll(media::FrameSource& frames, const PrerollTracks& tracks, std::int64_t target,
                              bool give_up, const std::function<bool()>& over = {});

// The frames of a film without cues from `target` (ticks) on, for the tracks
// of `selection`. `url` names the film for the Clusters remembered.
media::Result<std::unique_ptr<media::FrameSource>> frames_without_cues(mkv::MkvHeader header, const std::string& url,
                                                                      std::int64_t target,
                                                                      const std::vector<std::uint64_t>& selection,
                                                                      const PrerollTracks& tracks,
                                                                      const StartBounds& bounds = {},
                                                                      const mkv::ReopenRules& reopens = {});

// Hands out buffered frames first, then those of the source behind them.
class ReplayFrames final : public media::FrameSource {
public:
    ReplayFrames(std::deque<media::Frame> ahead, std::unique_ptr<media::FrameSource> rest)
        : ahead_(std::move(ahead)), rest_(std::move(rest)) {}
    media::Result<std::optional<media::Frame>> next_frame() override;

private:
    std::deque<media::Frame> ahead_;
    std::unique_ptr<media::FrameSource> rest_;
};

}  // namespace convert
