// Cut and damaged MP4 films: the reader gives its own errors or the end-of-data
// error, never a crash, a hang or a huge allocation, and what it delivers
// before a cut is what the whole film delivers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "films.hpp"
#include "memory_source.hpp"
#include "mp4r/mp4_frames.hpp"

namespace {

std::string read_film(const std::string& name) {
    std::ifstream in(films::film(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Drain {
    std::optional<std::string> open_error;
    std::vector<media::Frame> frames;
    std::vector<std::string> errors;
};

Drain drain(const std::string& bytes) {
    Drain d;
    auto source = std::make_shared<testutil::MemorySource>(bytes);
    auto index = mp4r::open_mp4(source, [](std::chrono::milliseconds) {});
    if (!index.ok()) {
        d.open_error = index.error().message;
        return d;
    }
    std::vector<std::uint64_t> all;
    std::size_t samples = 0;
    for (const auto& t : index->index) {
        all.push_back(t.track);
        samples += t.entries.size();
    }
    auto frames = mp4r::mp4_frames_at(std::move(*index), 0, all);
    for (std::size_t i = 0; i <= samples; ++i) {
        auto f = frames->next_frame();
        if (!f.ok()) {
            d.errors.push_back(f.error().message);
            // Scattered offsets end the stream for good.
            if (f.error().message == "sample offsets jump too often") return d;
            continue;
        }
        if (!*f) return d;
        d.frames.push_back(std::move(**f));
    }
    ADD_FAILURE() << "more frames than samples";
    return d;
}

const std::set<std::string> kReaderErrors = {"bad box size", "fragmented MP4", "no mvhd", "element too big",
                                             "failed to fill whole buffer", "box to the end of an unknown size",
                                             "sample offsets jump too often"};

class Mp4Damaged : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(films::ensure(), ""); }
};

}  // namespace

TEST_F(Mp4Damaged, CutFilms) {
    // moov last: a cut anywhere loses the moov.
    const std::string last = read_film("mp4-film.mov");
    for (double at : {0.0, 0.001, 0.3, 0.9, 0.999}) {
        auto d = drain(last.substr(0, static_cast<std::size_t>(last.size() * at)));
        EXPECT_EQ(d.open_error, "failed to fill whole buffer") << at;
    }
    // moov first: a cut in the media data leaves the frames before it intact;
    // each sample beyond it fails alone with the end-of-data error.
    const std::string first = read_film("mp4-faststart.m4v");
    const auto whole = drain(first);
    ASSERT_FALSE(whole.open_error);
    ASSERT_TRUE(whole.errors.empty());
    for (double at : {0.25, 0.5, 0.98}) {
        SCOPED_TRACE(at);
        auto d = drain(first.substr(0, static_cast<std::size_t>(first.size() * at)));
        ASSERT_FALSE(d.open_error) << *d.open_error;
        EXPECT_GT(d.frames.size(), 0u);
        EXPECT_GT(d.errors.size(), 0u);
        EXPECT_EQ(d.frames.size() + d.errors.size(), whole.frames.size());
        for (const auto& e : d.errors) EXPECT_EQ(e, "failed to fill whole buffer");
        for (std::size_t i = 0; i < d.frames.size(); ++i) {
            ASSERT_EQ(d.frames[i].data, whole.frames[i].data) << i;
            ASSERT_EQ(d.frames[i].timestamp, whole.frames[i].timestamp) << i;
        }
    }
}

TEST_F(Mp4Damaged, DamagedMovieBoxes) {
    // Bytes of the moov overwritten at random, many times over: every open
    // and drain ends quickly with a success or one of the reader's errors.
    std::mt19937 rng(1234);
    for (const char* name : {"mp4-faststart.m4v", "mp4-film.mov", "mp4-co64.mp4", "mp4-v2.mov"}) {
        const std::string film = read_film(name);
        const std::size_t moov = film.find("moov");
        ASSERT_NE(moov, std::string::npos);
        std::size_t opened = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int round = 0; round < 150; ++round) {
            std::string bad = film;
            std::uniform_int_distribution<std::size_t> where(moov - 4, std::min(bad.size(), moov + 6000) - 1);
            std::uniform_int_distribution<int> byte(0, 255);
            const int hits = 1 + round % 8;
            for (int i = 0; i < hits; ++i) bad[where(rng)] = static_cast<char>(round % 3 == 0 ? 0xFF : byte(rng));
            auto d = drain(bad);
            if (d.open_error) {
                EXPECT_TRUE(kReaderErrors.count(*d.open_error)) << name << ": " << *d.open_error;
                continue;
            }
            ++opened;
            for (const auto& e : d.errors) EXPECT_TRUE(kReaderErrors.count(e)) << name << ": " << e;
        }
        EXPECT_GT(opened, 0u) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << name;
    }
}
