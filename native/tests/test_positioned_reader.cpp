// The positioned reader and the retrying reader beneath it, over a source in
// memory that drops connections and refuses reopens on request.
#include "media/positioned_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "memory_source.hpp"

using media::PositionedReader;
using testutil::MemorySource;
using Plan = MemorySource::Plan;
using namespace std::chrono_literals;

namespace {

// Bytes that differ from their neighbours, so an off-by-one shows.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Worked values: i=0 gives 0, i=1 gives 131 and i=2 gives 262&255=6. The i/251 term adds one
    // every 251 bytes, so the sequence does not simply repeat every 256 bytes.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 255);
    return s;
}

// Copies the bytes into a string so they can be compared with slice() and with the source's data.
std::string text(const media::Bytes& b) { return {b.begin(), b.end()}; }

struct Fixture {
    explicit Fixture(std::size_t size, bool known_total = true)
        : source(std::make_shared<MemorySource>(pattern(size), known_total)) {}

    PositionedReader open(std::uint64_t at = 0) {
        // The pause callback records each requested delay instead of sleeping, so the retry tests
        // run at once and can check the exact backoff.
        auto r = PositionedReader::open(source, at, [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
        EXPECT_TRUE(r.ok()) << r.error().message;
        return std::move(*r);
    }
    // substr stops at the end of the data, so a slice that runs past the end is just shorter.
    std::string slice(std::uint64_t at, std::size_t n) const { return source->data().substr(at, n); }

    std::shared_ptr<MemorySource> source;
    std::vector<std::chrono::milliseconds> sleeps;
};

TEST(PositionedReader, ShortForwardMovesReadOnAndOtherMovesReopen) {
    struct Case {
        const char* name;
        std::uint64_t from;
        std::uint64_t to;
        bool reopens;
    };
    // 524288 bytes is 512 KiB. The cases show that a forward move of up to 512 KiB reads on
    // through the open connection, and anything further, or any move backwards, opens the source
    // again at the target.
    const Case cases[] = {
        {"to the current position", 1000, 1000, false},
        {"exactly 512 KiB forward", 1000, 1000 + 524288, false},
        {"one byte more than 512 KiB", 1000, 1000 + 524289, true},
        {"one byte backwards", 1000, 999, true},
        {"past the end", 1000, 3 << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh 2 MiB source per case, so the counts of opens and bytes read belong to that case
        // alone. The "past the end" target of 3 MiB lies 1 MiB beyond it.
        Fixture f(2 << 20);
        auto r = f.open();
        ASSERT_TRUE(r.read_vec(c.from).ok());
        std::uint64_t read_before = f.source->bytes_read;
        ASSERT_TRUE(r.seek(c.to).ok());
        EXPECT_EQ(r.position(), c.to);
        // open() already counted one open at 0, so a reopen shows as a second entry that holds the
        // seek target.
        EXPECT_EQ(f.source->opens.size(), c.reopens ? 2u : 1u);
        if (c.reopens) {
            EXPECT_EQ(f.source->opens.back(), c.to);
        }
        // A move to the current position must not touch the source at all.
        if (c.from == c.to) {
            EXPECT_EQ(f.source->bytes_read, read_before);
        }
        auto b = r.read_byte();
        if (c.to < f.source->data().size()) {
            ASSERT_TRUE(b.ok());
            EXPECT_EQ(static_cast<char>(*b), f.source->data()[c.to]);
        } else {
            ASSERT_FALSE(b.ok());
            EXPECT_EQ(b.error().kind, util::ErrorKind::UnexpectedEof);
        }
    }
}

TEST(PositionedReader, ASkipThatMeetsTheEndStillMovesAndLaterReadsFindTheEnd) {
    Fixture f(1000);
    // The source has 100 bytes left after 900. The 600-byte move is short, so it reads on without
    // a reopen, and it still succeeds when the data ends first.
    auto r = f.open(900);
    ASSERT_TRUE(r.seek(1500).ok());
    EXPECT_EQ(r.position(), 1500u);
    EXPECT_EQ(f.source->opens.size(), 1u);
    auto b = r.read_byte();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message, "failed to fill whole buffer");
    EXPECT_EQ(r.position(), 1500u);
}

TEST(PositionedReader, AFailedReopenLeavesTheReaderAsItWas) {
    Fixture f(1 << 20);
    // The plan is indexed by open number. Open 0 is the initial one; open 1 is the reopen caused
    // by the move from 10 to 900000, which is 899990 bytes away and so beyond the read-on span.
    f.source->plan = [](std::size_t i) { return i == 1 ? Plan::refuse("status code 503") : Plan{}; };
    auto r = f.open();
    ASSERT_TRUE(r.read_vec(10).ok());
    auto s = r.seek(900000);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "status code 503");
    // After the refused reopen, the earlier connection still serves bytes 10 to 14 below.
    EXPECT_EQ(r.position(), 10u);
    auto b = r.read_vec(5);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(text(*b), f.slice(10, 5));
}

TEST(PositionedReader, ReadVecLimits) {
    // 64 MiB, which is 67108864 bytes. One byte more is rejected before anything is read from the
    // source.
    constexpr std::uint64_t kMax = 64ull << 20;
    Fixture f(kMax + 100);
    auto r = f.open();
    auto empty = r.read_vec(0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto too_big = r.read_vec(kMax + 1);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().kind, util::ErrorKind::InvalidData);
    EXPECT_EQ(too_big.error().message, "element too big");
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(f.source->bytes_read, 0u);

    auto largest = r.read_vec(kMax);
    ASSERT_TRUE(largest.ok());
    EXPECT_EQ(largest->size(), kMax);
    EXPECT_TRUE(text(*largest) == f.slice(0, kMax));
    EXPECT_EQ(r.position(), kMax);
}

TEST(PositionedReader, DataEndingInsideAReadIsUnexpectedEofAndKeepsThePosition) {
    // One byte short, and a damaged size that claims 60 MiB of a small file
    // (read as the bytes come, so the claim itself takes no memory).
    for (std::uint64_t want : {2001ull, 60ull << 20}) {
        // From 1000 in a 3000-byte source only 2000 bytes remain. Asking for 2001 is one short,
        // and in both cases the position returns to 1000 with no retry pause.
        Fixture f(3000);
        auto r = f.open(1000);
        auto v = r.read_vec(want);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().kind, util::ErrorKind::UnexpectedEof);
        EXPECT_EQ(v.error().message, "failed to fill whole buffer");
        EXPECT_EQ(r.position(), 1000u);
        EXPECT_TRUE(f.sleeps.empty());
    }
}

// Any mix of reads and moves over a source that hands out odd-sized pieces
// gives exactly the bytes at the reader's position.
TEST(PositionedReader, RandomReadsAndMovesMatchTheBytes) {
    constexpr std::size_t kSize = 3 << 20;
    Fixture f(kSize);
    // Pieces of 7777 bytes, not a power of two, so read and move boundaries rarely line up with
    // what the source hands out.
    f.source->piece = 7777;
    auto r = f.open();
    // Fixed seed, so a failing step number can be reproduced.
    std::mt19937_64 rng(20240611);
    std::uint64_t pos = 0;
    for (int step = 0; step < 400; ++step) {
        // Values 2 and 3 both land in the default branch, so half the steps are moves.
        switch (rng() % 4) {
            case 0: {
                auto b = r.read_byte();
                if (pos >= kSize) {
                    ASSERT_FALSE(b.ok());
                    break;
                }
                ASSERT_TRUE(b.ok());
                ASSERT_EQ(static_cast<char>(*b), f.source->data()[pos]);
                ++pos;
                break;
            }
            case 1: {
                // One read in three may be up to 700000 bytes, larger than the 512 KiB read-on
                // span. The others stay under 3000.
                std::size_t n = rng() % 3 == 0 ? rng() % 700000 : rng() % 3000;
                auto v = r.read_vec(n);
                if (pos + n > kSize) {
                    ASSERT_FALSE(v.ok());
                    ASSERT_TRUE(r.seek(pos).ok());  // bytes were consumed: put the reader back
                    break;
                }
                ASSERT_TRUE(v.ok()) << v.error().message;
                ASSERT_TRUE(text(*v) == f.slice(pos, n)) << "step " << step;
                pos += n;
                break;
            }
            default: {
                // Half the moves go forward by up to 600000 bytes. Some stay within the read-on
                // span and some exceed it, and they can land past kSize. The other half go
                // anywhere in the data.
                std::uint64_t to = rng() % 2 ? pos + rng() % 600000 : rng() % kSize;
                ASSERT_TRUE(r.seek(to).ok());
                pos = to;
                break;
            }
        }
        ASSERT_EQ(r.position(), pos);
    }
}

TEST(RetryingReader, ADroppedConnectionIsReopenedWhereItStoppedWithoutGapOrRepeat) {
    Fixture f(5000);
    // Only the first connection drops, after 1000 bytes. The reader reopens at 1000 after one 400
    // ms pause and reads the remaining 4000.
    f.source->plan = [](std::size_t i) { return i == 0 ? Plan::cut(1000) : Plan{}; };
    auto r = f.open();
    auto v = r.read_vec(5000);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_TRUE(text(*v) == f.source->data());
    EXPECT_EQ(f.source->opens, (std::vector<std::uint64_t>{0, 1000}));
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{400ms}));
}

TEST(RetryingReader, DataClearsTheCountSoEveryDropGetsTheFirstPause) {
    Fixture f(1000);
    // Every connection drops after 100 bytes. Getting 1000 bytes takes ten opens and nine drops,
    // and each drop gets the first pause of 400 ms because the data in between resets the count.
    f.source->plan = [](std::size_t) { return Plan::cut(100); };
    auto r = f.open();
    auto v = r.read_vec(1000);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_TRUE(text(*v) == f.source->data());
    EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>(9, 400ms));
}

TEST(RetryingReader, ReadsThatKeepFailingGiveTheFourthFailureAfterThreePauses) {
    Fixture f(1000);
    f.source->plan = [](std::size_t) { return Plan::failing(); };
    auto r = f.open();
    auto b = r.read_byte();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message, "connection reset");
    // Pauses grow by 400 ms per consecutive failure. Four opens in all: the initial one and three
    // retries, and the failure of the last one is returned.
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{400ms, 800ms, 1200ms}));
    EXPECT_EQ(f.source->opens.size(), 4u);
    EXPECT_EQ(r.position(), 0u);
    // The count stays at three until data comes: the next failure is handed
    // out at once.
    ASSERT_FALSE(r.read_byte().ok());
    EXPECT_EQ(f.sleeps.size(), 3u);
    EXPECT_EQ(f.source->opens.size(), 4u);
}

TEST(RetryingReader, TheTrueEndIsNoFailure) {
    struct Case {
        const char* name;
        bool known_total;
        std::optional<std::uint64_t> cut_after;
    };
    const Case cases[] = {
        {"at the total length", true, std::nullopt},
        {"unknown total length", false, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(1000, c.known_total);
        // With no cut, the data simply ends at 1000. With an unknown total, a connection that ends
        // after 600 bytes is taken as the true end, not as a drop.
        f.source->plan = [&](std::size_t) { return Plan::cut(c.cut_after); };
        auto r = f.open();
        std::uint64_t end = c.cut_after.value_or(1000);
        ASSERT_TRUE(r.read_vec(end).ok());
        auto b = r.read_byte();
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().kind, util::ErrorKind::UnexpectedEof);
        EXPECT_TRUE(f.sleeps.empty());
        EXPECT_EQ(f.source->opens.size(), 1u);
    }
}

TEST(RetryingReader, ARefusedReopenIsReturnedAtOnce) {
    Fixture f(1000);
    f.source->plan = [](std::size_t i) {
        // The first connection drops after 10 bytes. The reopen after one pause is refused, and
        // the refusal is returned without further retries, leaving the position at 0.
        if (i == 0) return Plan::cut(10);
        return Plan::refuse("status code 404");
    };
    auto r = f.open();
    auto v = r.read_vec(20);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, "status code 404");
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{400ms}));
    EXPECT_EQ(r.position(), 0u);
}

TEST(RetryingReader, CountsItsPositionAndClearsItsRetries) {
    auto source = std::make_shared<MemorySource>(pattern(100));
    source->plan = [](std::size_t i) { return i == 0 ? Plan::cut(30) : Plan{}; };
    std::vector<std::chrono::milliseconds> sleeps;
    auto first = source->open_at(0);
    ASSERT_TRUE(first.ok());
    // Built directly over the first connection, so read() and the retry count can be checked
    // without the positioned reader above it.
    media::RetryingReader r(source, std::move(*first), 0, [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    char buf[64];
    // read() returns what one connection delivered before the drop, 30 bytes, rather than filling
    // the 64-byte buffer.
    auto n = r.read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 30u);
    EXPECT_EQ(r.position(), 30u);
    n = r.read(buf);
    ASSERT_TRUE(n.ok());
    // This read comes from the connection reopened at 30, so the position becomes 30+64=94, and
    // the data it returned resets the retry count to 0.
    EXPECT_EQ(*n, 64u);
    EXPECT_EQ(r.position(), 94u);
    EXPECT_EQ(r.retries(), 0u);
    EXPECT_EQ(source->opens, (std::vector<std::uint64_t>{0, 30}));
    // An empty buffer asks for nothing and reopens nothing.
    n = r.read(std::span<char>());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    // Still only the one pause from the reopen at 30.
    EXPECT_EQ(sleeps.size(), 1u);
}

}  // namespace
