// The MP4 reader on a 2-hour film whose moov lies after its media data
// (mp4-long.mp4) read from the test provider through the helper's stream
// proxy: the time and memory of indexing it (open_mp4), and the frame
// source's throughput over the whole film against `ffmpeg -map 0 -c copy
// -f null` on the same address in the same run. Prints medians; not a test.
//
//   bench_mp4 [runs]     (default 3; makes the film on first use, ~1 min)
#include <cstdio>
#include <cstdlib>

#include "ends.hpp"
#include "film_bench.hpp"
#include "mp4r/mp4_frames.hpp"
#include "mp4r/open_mp4.hpp"

using namespace bench;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    ProxiedFilm film("mp4-long.mp4");
    if (!film.error().empty()) {
        std::fprintf(stderr, "%s\n", film.error().c_str());
        return 1;
    }
    std::printf("mp4-long.mp4: %.1f MB, moov after the media data, through the helper's proxy, median of %d\n\n",
                film.megabytes(), runs);

    // Index: the top-level walk to the moov at the end, the moov, the tables.
    std::vector<double> open_ms;
    std::size_t samples = 0, held = 0;
    std::string note;
    const long rss_before = peak_rss_kb();
    for (int i = 0; i < runs; ++i) {
        settle();
        const std::size_t heap0 = heap_in_use();
        auto t0 = Clock::now();
        auto index = mp4r::open_mp4(std::make_shared<ends::RemoteSource>(film.address()));
        if (!index.ok()) {
            std::fprintf(stderr, "open_mp4: %s\n", index.error().message.c_str());
            return 1;
        }
        open_ms.push_back(ms_since(t0));
        held = heap_in_use() - heap0;
        note = index->note;
        samples = 0;
        for (const auto& t : index->index) samples += t.entries.size();
    }
    std::printf("index      open_mp4 %7.1f ms   %zu samples (%zu B each)   held %zu kB, peak RSS +%ld kB\n",
                median(open_ms), samples, sizeof(mp4r::IndexEntry), held / 1000, peak_rss_kb() - rss_before);
    std::printf("           note: %s\n", note.c_str());

    // Throughput: every sample of every indexed track, against FFmpeg
    // copying every stream to nothing.
    std::vector<double> ours_ms, ffmpeg_ms;
    std::size_t frames = 0, bytes = 0;
    for (int i = 0; i < runs; ++i) {
        settle();
        auto t0 = Clock::now();
        auto index = mp4r::open_mp4(std::make_shared<ends::RemoteSource>(film.address()));
        if (!index.ok()) return 1;
        std::vector<std::uint64_t> all;
        for (const auto& t : index->index)
            if (!t.entries.empty()) all.push_back(t.track);
        auto source = mp4r::mp4_frames_at(std::move(*index), 0, all);
        const Drained d = drain(*source);
        if (d.error) {
            std::fprintf(stderr, "next_frame: %s\n", d.error->c_str());
            return 1;
        }
        ours_ms.push_back(ms_since(t0));
        frames = d.frames;
        bytes = d.bytes;
        settle();
        const double theirs = film.ffmpeg_copy_ms();
        if (theirs < 0) return 1;
        ffmpeg_ms.push_back(theirs);
    }
    const double ours = median(ours_ms), theirs = median(ffmpeg_ms);
    std::printf("frames     Mp4Frames %7.0f ms  %6.1f MB/s  %8.0f frames/s  (%zu frames, %.1f MB of frame data)\n",
                ours, film.megabytes() / (ours / 1000), frames / (ours / 1000), frames, bytes / 1e6);
    std::printf("           ffmpeg    %7.0f ms  %6.1f MB/s   ratio ours/ffmpeg %.2f\n", theirs,
                film.megabytes() / (theirs / 1000), ours / theirs);
    return 0;
}
