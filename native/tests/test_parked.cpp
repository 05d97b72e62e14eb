// The parked session registry: one session at a time, handed back once,
// gone after 90 s, dropped by every new stream.
#include "convert/parked.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A session that tells when it is dropped (which is when its provider
// connection would close).
struct FakeSession {
    // Each destruction adds one to the shared counter, so a test can tell whether the registry
    // dropped a session or handed it over alive; the counter must outlive every session.
    explicit FakeSession(int n, std::atomic<int>* drops) : id(n), dropped(drops) {}
    ~FakeSession() { ++*dropped; }
    int id;
    std::atomic<int>* dropped;
};

// Moves the registry's clock by hand.
struct ManualClock {
    // Installs a clock that reads `now` under the registry lock; the lambda captures this object,
    // so the registry must not call it after destruction.
    ManualClock() {
        auto lock = server::parked_sessions().lock();
        lock->now = [this] { return now.load(); };
    }
    // Clears first so no session parked under hand-moved time is left for later tests, then puts
    // back the steady clock before the captured object goes away.
    ~ManualClock() {
        server::clear_parked();
        auto lock = server::parked_sessions().lock();
        lock->now = [] { return std::chrono::steady_clock::now(); };
    }
    std::atomic<server::ParkedInstant> now{server::ParkedInstant{} + 1000s};
};

}  // namespace

TEST(ParkedSessions, HandedBackOnceWithin90Seconds) {
    ManualClock clock;
    std::atomic<int> drops{0};
    struct Case {
        std::chrono::seconds wait;
        bool found;
    } cases[] = {{0s, true}, {89s, true}, {90s, false}, {600s, false}};
    for (const auto& c : cases) {
        server::park("00000000000000aa", std::make_unique<FakeSession>(7, &drops));
        // Time only moves forward across cases; each case starts empty because its session was
        // either taken or dropped by the take.
        clock.now = clock.now.load() + c.wait;
        int before = drops;
        auto s = server::take_parked_as<FakeSession>("00000000000000aa");
        EXPECT_EQ(s != nullptr, c.found) << c.wait.count();
        if (s) {
            EXPECT_EQ(s->id, 7);
            EXPECT_EQ(drops, before);  // handed over alive
            // Taken out: a second take finds nothing.
            EXPECT_EQ(server::take_parked_as<FakeSession>("00000000000000aa"), nullptr);
        } else {
            EXPECT_EQ(drops, before + 1) << "an expired session is dropped by the take";
        }
    }
}

TEST(ParkedSessions, ParkingDropsThePreviousAndOtherIdsStay) {
    ManualClock clock;
    std::atomic<int> drops{0};
    server::park("1111111111111111", std::make_unique<FakeSession>(1, &drops));
    server::park("2222222222222222", std::make_unique<FakeSession>(2, &drops));
    // The registry holds one session, so a park under a different id still drops the one before
    // it.
    EXPECT_EQ(drops, 1) << "parking a second session drops the first";
    EXPECT_EQ(server::take_parked_as<FakeSession>("1111111111111111"), nullptr);

    // An unknown id finds nothing and leaves the parked one in place.
    EXPECT_EQ(server::take_parked_as<FakeSession>("3333333333333333"), nullptr);
    EXPECT_EQ(drops, 1);
    // ...unless it has expired, which any take notices.
    clock.now = clock.now.load() + 90s;
    EXPECT_EQ(server::take_parked_as<FakeSession>("3333333333333333"), nullptr);
    EXPECT_EQ(drops, 2);
    {
        auto lock = server::parked_sessions().lock();
        EXPECT_TRUE(lock->sessions.empty());
    }
}

TEST(ParkedSessions, ClearDropsEverythingAndWorksOnAFreshRegistry) {
    // Never used before in this process: created empty, nothing else happens.
    server::clear_parked();
    {
        auto lock = server::parked_sessions().lock();
        EXPECT_TRUE(lock->sessions.empty());
    }
    std::atomic<int> drops{0};
    server::park("aaaaaaaaaaaaaaaa", std::make_unique<FakeSession>(1, &drops));
    server::clear_parked();
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(server::take_parked_as<FakeSession>("aaaaaaaaaaaaaaaa"), nullptr);
}

TEST(ParkedSessions, ASessionOfAnotherTypeIsNotHandedOut) {
    std::atomic<int> drops{0};
    server::park("bbbbbbbbbbbbbbbb", std::make_unique<FakeSession>(1, &drops));
    // Asking for the wrong type finds nothing and still removes the session, so it is dropped.
    EXPECT_EQ(server::take_parked_as<int>("bbbbbbbbbbbbbbbb"), nullptr);
    EXPECT_EQ(drops, 1);
}

TEST(ParkedSessions, AMarkedRegistryParksNothingAndFindsNothing) {
    std::atomic<int> drops{0};
    server::park("cccccccccccccccc", std::make_unique<FakeSession>(1, &drops));
    try {
        // The lock is held while the exception unwinds, which leaves the registry marked for every
        // later call in this test.
        auto lock = server::parked_sessions().lock();
        throw std::runtime_error("a thread fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    // Session 1 stays inside the marked registry, which is why the drop count never passes 1 here.
    EXPECT_EQ(server::take_parked_as<FakeSession>("cccccccccccccccc"), nullptr);
    server::park("dddddddddddddddd", std::make_unique<FakeSession>(2, &drops));
    EXPECT_EQ(drops, 1) << "the new session is dropped, not parked";
    server::clear_parked();  // does nothing, and does not fail
    EXPECT_EQ(drops, 1);
}

TEST(ParkedSessions, ConcurrentParkTakeAndClearKeepAtMostOne) {
    std::atomic<int> drops{0};
    std::atomic<int> made{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Ids cycle through three values: 16 copies of 'a', 'b' or 'c'.
                std::string id(16, static_cast<char>('a' + (i % 3)));
                // The thread index shifts the pattern, so at any moment different threads park,
                // take and clear.
                if ((i + t) % 3 == 0) {
                    ++made;
                    server::park(id, std::make_unique<FakeSession>(i, &drops));
                } else if ((i + t) % 3 == 1) {
                    // The taken session is a temporary destroyed at the end of the condition, so
                    // taken sessions count as drops too.
                    if (server::take_parked_as<FakeSession>(id)) ++taken;
                } else {
                    server::clear_parked();
                }
                auto lock = server::parked_sessions().lock();
                EXPECT_LE(lock->sessions.size(), 1u);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The final clear drops whatever is still parked, so every session made has been dropped by
    // now.
    server::clear_parked();
    EXPECT_EQ(drops, made) << "every session is dropped exactly once (" << taken << " taken)";
}
