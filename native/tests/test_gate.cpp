// The pacing gate, driven with a clock of its own.
#include "gate.hpp"

#include "server/log.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

using namespace std::chrono_literals;
using gate::Clock;

namespace {

const std::string kFilm = "http://prov.example/movie/user/pass/42.mkv";
const std::string kFilmLogged = "http://prov.example/movie/***/***/42.mkv";
const std::string kCatalogue = "http://prov.example/player_api.php?action=get_vod_streams";

// The log goes to a folder of the test's own.
class Gate : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("LOCALAPPDATA", dir.path.c_str(), 1); }

    // Messages logged so far, without their time stamps.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        std::istringstream in(testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

    std::chrono::milliseconds turn(Clock::time_point now, const std::string& address = kFilm) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(gate::take_turn(state, address, now));
    }

    testutil::TempDir dir;
    util::Guarded<gate::GateState> state;
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
};

TEST(GateAddress, IsGated) {
    const std::pair<const char*, bool> cases[] = {
        {"http://h/live/u/p/1.ts", true},
        {"http://h/LIVE/u/p/1.ts", true},
        {"http://h/movie/u/p/1.mkv", true},
        {"http://h/series/u/p/1.mp4", true},
        {"http://h/timeshift/u/p/60/2024-01-01:10-00/1.ts", true},
        {"http://h/live/u/p/1.m3u8", false},
        {"http://h/live/u/p/1.M3U8?token=x", false},
        {"http://h/get.php?x=/movie/1", false},
        {"http://h/files/clip.FLV?sig=1", true},
        {"http://h/files/clip.mp4", true},
        {"http://h/files/clip.m4v", true},
        {"http://h/files/clip.avi", true},
        {"http://h/files/clip.mov", true},
        {"http://h/files/clip.mkv.txt", false},
        {"http://h/player_api.php?action=get_live_streams", false},
        {"http://h/xmltv.php", false},
        {"http://movie/x", true},  // the host counts too
        {"http://h/a/movie/", true},
        {"", false},
    };
    for (const auto& [address, gated] : cases) EXPECT_EQ(gate::is_gated(address), gated) << address;
}

TEST_F(Gate, SpacesStartsAndCapsTheWait) {
    // Thirty-one at once: 250 ms apart, then the 8 s cap (the window would
    // ask for 60 s), and so for every further one at that moment. Waits of
    // 1 s or more are logged.
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(turn(t0), i * 250ms) << i;
        if (i >= 4) expected.push_back("gate: " + kFilmLogged + " waits " + std::to_string(i * 250) + " ms for its turn");
    }
    EXPECT_EQ(turn(t0), 8000ms);
    EXPECT_EQ(turn(t0), 8000ms);
    expected.push_back("gate: " + kFilmLogged + " waits 8000 ms for its turn");
    expected.push_back(expected.back());
    EXPECT_EQ(logged(), expected);
}

TEST_F(Gate, WaitsUnderOneSecondAreNotLogged) {
    EXPECT_EQ(turn(t0), 0ms);
    EXPECT_EQ(turn(t0 + 100ms), 150ms);
    EXPECT_EQ(turn(t0 + 2s), 0ms);
    EXPECT_EQ(turn(t0 + 2s + 1ms), 249ms);
    EXPECT_TRUE(logged().empty());
}

TEST_F(Gate, ThirtyStartsInAnyMinute) {
    struct Case {
        std::chrono::milliseconds at;  // after t0, once thirty started at t0, t0 + 250 ms, ...
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        {59s, 1000ms},          // until the first start is 60 s old
        {59s + 500ms, 500ms},
        {60s, 0ms},             // exactly 60 s old: counted, but its window is over
        {61s, 0ms},
        {30s, 8000ms},          // the cap
    };
    for (const auto& c : cases) {
        util::Guarded<gate::GateState> g;
        for (int i = 0; i < 30; ++i) (void)gate::take_turn(g, kFilm, t0 + i * 250ms);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(gate::take_turn(g, kFilm, t0 + c.at)), c.wait)
            << c.at.count();
    }
    // Entries over 60 s old leave the queue; an exactly 60 s old one stays.
    gate::GateState s;
    s.reserved = {t0, t0 + 1s};
    (void)gate::reserve_start(s, t0 + 60s);
    EXPECT_EQ(s.reserved.size(), 3u);
    (void)gate::reserve_start(s, t0 + 61s + 1ms);
    ASSERT_EQ(s.reserved.size(), 2u);
    EXPECT_EQ(s.reserved.front(), t0 + 60s);
}

TEST_F(Gate, RefusalsOfStreamsSlowDown) {
    struct Case {
        std::string address;
        std::uint16_t status;
        bool slows;
    };
    const Case cases[] = {
        {kFilm, 401, true},     {kFilm, 406, true},  {kFilm, 429, true},  {kFilm, 458, true},
        {kFilm, 509, true},     {kFilm, 403, false}, {kFilm, 404, false}, {kFilm, 500, false},
        {kCatalogue, 429, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + std::to_string(c.status));
        util::Guarded<gate::GateState> g;
        auto before = logged().size();
        gate::note_provider_status_at(g, c.address, c.status, t0);
        auto wait = gate::take_turn(g, kFilm, t0 + 1s);
        EXPECT_EQ(wait, c.slows ? Clock::duration(8s) : Clock::duration::zero());
        auto lines = logged();
        if (c.slows) {
            ASSERT_EQ(lines.size(), before + 2);
            EXPECT_EQ(lines[before], "gate: " + std::to_string(c.status) + " from " + kFilmLogged +
                                         "; stream requests slow down for 20 s");
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
}

TEST_F(Gate, SlowDownLastsTwentySeconds) {
    gate::note_provider_status_at(state, kFilm, 429, t0);
    EXPECT_EQ(turn(t0 + 15s), 5000ms);  // until the deadline
    EXPECT_EQ(turn(t0 + 15s), 5250ms);  // and spaced behind it
    EXPECT_EQ(turn(t0 + 21s), 0ms);     // over
    // Catalogue addresses are not paced at all: gating is the caller's test.
    EXPECT_FALSE(gate::is_gated(kCatalogue));
    // A later refusal replaces the deadline.
    gate::note_provider_status_at(state, kFilm, 401, t0 + 30s);
    EXPECT_EQ(turn(t0 + 31s), 8000ms);
}

// A request that gives up while it waits (its page left) starts nothing, so
// it keeps no turn: the next request is spaced from the last one that went.
TEST_F(Gate, AWaitThatGivesUpGivesItsTurnBack) {
    const std::string film = "http://127.0.0.1:9/movie/u/p/42.mkv";
    const auto first = Clock::now();
    (void)gate::take_turn(state, film, first);
    EXPECT_FALSE(gate::wait_for_turn_in(state, film, [] { return true; }));
    EXPECT_EQ(state.lock()->reserved.size(), 1u);
    // 250 ms after the first at most, not 500 ms.
    EXPECT_LE(gate::take_turn(state, film, Clock::now()), gate::kSpacing);
    EXPECT_EQ(state.lock()->reserved.back(), first + gate::kSpacing);
}

TEST_F(Gate, MarkedStateLetsRequestsGoUnpaced) {
    try {
        auto l = state.lock();
        l->reserved.push_back(t0);
        throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(turn(t0), 0ms);
    EXPECT_EQ(turn(t0), 0ms);
    gate::note_provider_status_at(state, kFilm, 429, t0);
    EXPECT_EQ(turn(t0 + 1s), 0ms);
    auto l = state.lock();
    EXPECT_EQ(l->reserved.size(), 1u);
    EXPECT_FALSE(l->slow_until.has_value());
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "gate: 429 from " + kFilmLogged + "; stream requests slow down for 20 s");
}

}  // namespace
