// The Matroska reader on a 2-hour film (mkv-2h.mkv, about 100 MB) read from
// the test provider through the helper's stream proxy: the time and memory
// of indexing it (open_mkv and read_cues), and the frame source's
// throughput over the whole film against `ffmpeg -map 0 -c copy -f null` on
// the same address in the same run. Prints medians; not a test.
//
//   bench_mkv [runs]     (default 3; makes the film on first use, ~1 min)
#include <cstdio>
#include <cstdlib>

#include "ends.hpp"
#include "film_bench.hpp"
#include "mkv/mkv.hpp"

using namespace bench;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string name = "mkv-2h.mkv";
    ProxiedFilm film(name);
    if (!film.error().empty()) {
        std::fprintf(stderr, "%s\n", film.error().c_str());
        return 1;
    }
    const double file_mb = film.megabytes();
    std::printf("%s: %.1f MB, through the helper's proxy, median of %d\n\n", name.c_str(), file_mb, runs);

    // Index: the tracks up to the first Cluster, then the cues.
    std::vector<double> open_ms, cues_ms;
    std::size_t cue_count = 0, held = 0;
    long rss_before = peak_rss_kb();
    for (int i = 0; i < runs; ++i) {
        settle();
        std::size_t heap0 = heap_in_use();
        auto t0 = Clock::now();
        auto source = std::make_shared<ends::RemoteSource>(film.address());
        auto header = mkv::open_mkv(source);
        if (!header.ok()) {
            std::fprintf(stderr, "open_mkv: %s\n", header.error().message.c_str());
            return 1;
        }
        open_ms.push_back(ms_since(t0));
        auto t1 = Clock::now();
        auto cues = mkv::read_cues(source, header->info, header->info.tracks.front().number);
        if (!cues.ok()) {
            std::fprintf(stderr, "read_cues: %s\n", cues.error().message.c_str());
            return 1;
        }
        cues_ms.push_back(ms_since(t1));
        cue_count = cues->size();
        held = heap_in_use() - heap0;
    }
    std::printf("index      open_mkv %7.1f ms   read_cues %7.1f ms (%zu cues)   held %zu kB, peak RSS +%ld kB\n",
                median(open_ms), median(cues_ms), cue_count, held / 1000, peak_rss_kb() - rss_before);

    // Throughput: every frame of every track, against FFmpeg copying every
    // stream to nothing.
    std::vector<double> ours_ms, ffmpeg_ms;
    std::size_t frames = 0, bytes = 0;
    for (int i = 0; i < runs; ++i) {
        settle();
        auto t0 = Clock::now();
        auto header = mkv::open_mkv(std::make_shared<ends::RemoteSource>(film.address()));
        if (!header.ok()) return 1;
        std::vector<std::uint64_t> all;
        for (const auto& t : header->info.tracks) all.push_back(t.number);
        auto info = header->info;
        auto source = mkv::mkv_frames_at(std::move(header->reader), info, info.first_cluster, all);
        if (!source.ok()) return 1;
        const Drained d = drain(**source);
        if (d.error) {
            std::fprintf(stderr, "next_frame: %s\n", d.error->c_str());
            return 1;
        }
        frames = d.frames;
        bytes = d.bytes;
        ours_ms.push_back(ms_since(t0));

        settle();
        const double copy_ms = film.ffmpeg_copy_ms();
        if (copy_ms < 0) return 1;
        ffmpeg_ms.push_back(copy_ms);
    }
    const double ours = median(ours_ms), theirs = median(ffmpeg_ms);
    std::printf("frames     MkvFrames %7.0f ms  %6.1f MB/s  %8.0f frames/s  (%zu frames, %.1f MB of frame data)\n",
                ours, file_mb / (ours / 1000), frames / (ours / 1000), frames, bytes / 1e6);
    std::printf("           ffmpeg    %7.0f ms  %6.1f MB/s   ratio ours/ffmpeg %.2f\n", theirs,
                file_mb / (theirs / 1000), ours / theirs);
    return 0;
}
