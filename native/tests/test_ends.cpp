// The ends cache: answering ranges from an entry, the cache's limits, and
// warming real files from the test provider over loopback.
#include "ends.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "curl_client.hpp"
#include "live_helper.hpp"
#include "server/upstream.hpp"

using namespace std::chrono_literals;
using ends::EndsEntry;
using ends::MemoryRange;
using Kind = ends::MemoryRange::Kind;
using testutil::media_bytes;

namespace {

// The provider's paths carry the file size in bytes, so /media/6291456 is 6 MiB and /media/4194305
// is 4 MiB + 1.
constexpr std::uint64_t MiB = 1024 * 1024;

// A small entry with the shape of a real one: head [0, 40), gap, tail [70, 100).
EndsEntry small_entry(std::uint64_t total, std::size_t head_len, std::uint64_t tail_offset) {
    // The head covers [0, head_len) and the tail covers [tail_offset, total). Both are filled by
    // media_bytes at the matching offsets, so any slice can be rebuilt later with
    // media_bytes(first, len). tail_offset must not exceed total, or the tail length wraps.
    EndsEntry e;
    e.content_type = "video/mp4";
    e.total = total;
    e.head = media_bytes(0, head_len);
    e.tail_offset = tail_offset;
    e.tail = media_bytes(tail_offset, static_cast<std::size_t>(total - tail_offset));
    return e;
}

// Moves the process-wide cache's clock by hand; puts the real one back.
struct CacheClock {
    // Reads the current time under the cache lock, then swaps in a clock of base + offset, so
    // tests move time without sleeping. The lambda captures this, so the object must outlive every
    // use of the cache's clock.
    CacheClock() {
        auto lock = ends::ends_cache().lock();
        base = lock->now();
        lock->now = [this] { return base + offset.load(); };
    }
    ~CacheClock() {
        auto lock = ends::ends_cache().lock();
        lock->now = [] { return std::chrono::steady_clock::now(); };
    }
    // offset is atomic because warm threads may call the clock while the test thread advances it.
    void advance(std::chrono::seconds s) { offset = offset.load() + s; }
    ends::Instant base;
    std::atomic<std::chrono::seconds> offset{0s};
};

// Reads until a zero-length read marks the end. On an error it returns the bytes read so far and
// copies the error if asked, so callers check both.
std::string read_all(util::ByteReader& r, util::Error* error = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = r.read(buf);
        if (!n.ok()) {
            if (error) *error = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

// The warm route answers 204 with an empty body. wait_for_ends then blocks up to 15 s and reports
// whether an entry now exists.
bool warm_and_wait(const testutil::LiveHelper& h, const std::string& address) {
    auto r = testcurl::get(h.warm_url(address));
    EXPECT_EQ(r.status, 204) << address;
    EXPECT_EQ(r.body, "");
    return ends::wait_for_ends(address, 15s);
}

}  // namespace

// Entry: total 100, head [0, 40), tail [70, 100). A range lying wholly in the head or the tail is
// Complete. A range that starts in the head and runs past byte 39 is Partial: the bytes cover
// [first, 40), and rest_offset 40 says where reading must go on. Example: bytes=10- gives first
// 10, last 99, 30 bytes from memory and rest 40. Spaces and a leading + are accepted, while
// "Bytes" in capitals is not.
TEST(RangeFromEnds, AnswersWhatTheEntryHolds) {
    const EndsEntry e = small_entry(100, 40, 70);
    struct Case {
        const char* value;
        Kind kind;
        std::uint64_t first = 0, last = 0, rest = 0;
    } cases[] = {
        {"bytes=0-9", Kind::Complete, 0, 9},
        {"bytes=39-39", Kind::Complete, 39, 39},
        {"bytes= 5 - 9 ", Kind::Complete, 5, 9},
        {"bytes=+5-+9", Kind::Complete, 5, 9},
        {"bytes=10-", Kind::Partial, 10, 99, 40},
        {"bytes=39-40", Kind::Partial, 39, 40, 40},
        {"bytes=70-", Kind::Complete, 70, 99},
        {"bytes=75-80", Kind::Complete, 75, 80},
        {"bytes=90-500", Kind::Complete, 90, 99},  // end clamped to the file
        {"bytes=40-50", Kind::None},               // between head and tail
        {"bytes=50-", Kind::None},
        {"bytes=-10", Kind::None},                 // suffix range
        {"bytes=0-1,5-6", Kind::None},             // list of ranges
        {"bytes=20-10", Kind::None},               // end before start
        {"bytes=200-", Kind::None},
        {"Bytes=0-9", Kind::None},
        {"bytes 0-9", Kind::None},
        {"bytes=5", Kind::None},
        {"bytes=", Kind::None},
        {"bytes=a-9", Kind::None},
        {"bytes=+-9", Kind::None},
        {"bytes=0-9x", Kind::None},
        {"bytes=18446744073709551616-", Kind::None},  // overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        MemoryRange m = ends::range_from_ends(e, c.value);
        // ASSERT stops the row on a wrong kind, so later fields of an unexpected result are not
        // compared.
        ASSERT_EQ(m.kind, c.kind);
        if (c.kind == Kind::None) continue;
        EXPECT_EQ(m.first, c.first);
        EXPECT_EQ(m.last, c.last);
        if (c.kind == Kind::Complete) {
            // A Complete answer holds last - first + 1 bytes. For bytes=90-500 that is 10 bytes
            // after clamping to 99.
            EXPECT_EQ(m.bytes, media_bytes(c.first, static_cast<std::size_t>(c.last - c.first + 1)));
        } else {
            // A Partial answer holds only the head part, rest - first bytes. For bytes=39-40 that
            // is one byte.
            EXPECT_EQ(m.rest_offset, c.rest);
            EXPECT_EQ(m.bytes, media_bytes(c.first, static_cast<std::size_t>(c.rest - c.first)));
        }
    }
}

TEST(RangeFromEnds, SmallFilesAndEmptyFiles) {
    // The head holds the whole file; there is no tail.
    const EndsEntry whole = small_entry(30, 30, 30);
    auto m = ends::range_from_ends(whole, "bytes=10-");
    ASSERT_EQ(m.kind, Kind::Complete);
    EXPECT_EQ(m.bytes, media_bytes(10, 20));
    EXPECT_EQ(ends::range_from_ends(whole, "bytes=30-").kind, Kind::None);

    // A file of no bytes has no range at all (and no last byte to name).
    const EndsEntry empty = small_entry(0, 0, 0);
    for (const char* v : {"bytes=0-", "bytes=0-0", "bytes=0-100"})
        EXPECT_EQ(ends::range_from_ends(empty, v).kind, Kind::None) << v;
}

// The clock is fully in the test's hands. Each store advances it 1 s, so creation times differ and
// the oldest entry is well defined.
TEST(EndsCacheLimits, ThreeEntriesOldestOutAndStaleAfter600Seconds) {
    ends::Instant t{};
    t += 100000s;
    ends::EndsCache cache;
    cache.now = [&t] { return t; };
    auto stored = [&](const std::string& a) {
        auto e = small_entry(10, 10, 10);
        e.content_type = a;
        ends::cache_store(cache, a, std::move(e));
        t += 1s;
    };
    stored("a");
    stored("b");
    stored("c");
    // The cache holds three entries, so "a", created at the earliest instant, is evicted.
    stored("d");  // the fourth file evicts the one stored earliest
    EXPECT_EQ(ends::cache_lookup(cache, "a"), nullptr);
    for (const char* k : {"b", "c", "d"}) EXPECT_NE(ends::cache_lookup(cache, k), nullptr) << k;

    // Storing again a cached address still makes room first: another file goes.
    stored("c");
    EXPECT_EQ(ends::cache_lookup(cache, "b"), nullptr);
    EXPECT_EQ(cache.entries.size(), 2u);

    // Fresh while 599 s old; invisible at 600 s, and swept by the next store.
    ends::Instant made = cache.entries.at("d")->created;
    t = made + 599s;
    EXPECT_NE(ends::cache_lookup(cache, "d"), nullptr);
    // At age 600 s the lookup treats d as missing, so the bound is "fresh while under 600 s".
    t = made + 600s;
    EXPECT_EQ(ends::cache_lookup(cache, "d"), nullptr);
    EXPECT_EQ(cache.entries.count("d"), 1u) << "a lookup does not remove";
    // The clock reads T+603. d, at 603 - 3 = 600 s, is stale and is swept. c, at 603 - 4 = 599 s,
    // is still fresh and stays.
    stored("e");
    EXPECT_EQ(cache.entries.count("d"), 0u);
    EXPECT_EQ(cache.entries.count("c"), 1u);

    // Equal instants: the first in the map's order goes.
    ends::EndsCache same;
    same.now = [&t] { return t; };
    // All three entries share one instant, stored in the order z, y, x. The fourth store evicts x,
    // the lowest key in map order, not z, the first one stored.
    for (const char* k : {"z", "y", "x"}) ends::cache_store(same, k, small_entry(10, 10, 10));
    ends::cache_store(same, "w", small_entry(10, 10, 10));
    EXPECT_EQ(same.entries.count("x"), 0u);
    EXPECT_EQ(same.entries.size(), 3u);
}

// The head request is always bytes=0-4194303 (4 MiB). A tail from 4 MiB to the end is requested
// only when the file is larger, and only after the head's answer gives a usable total. For this
// reason the 200, no-total and 404 cases show just the head request. A head capped at 1 MiB is
// kept as a 1 MiB head, and the tail still starts at 4 MiB. A tail one byte short (2097151 of
// 2097152) or cut off stores nothing.
TEST(EndsWarm, EntriesOfRealFiles) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    struct Case {
        std::string name;
        std::string path;   // on the provider
        std::string query;  // variants
        bool stored;
        std::uint64_t total = 0, head = 0, tail_offset = 0, tail = 0;
        std::vector<std::string> ranges;  // the provider requests, in any order
    } cases[] = {
        {"3 MiB: the head is the file", "/media/3145728/a.bin", "", true, 3 * MiB, 3 * MiB, 3 * MiB, 0,
         {"bytes=0-4194303"}},
        {"4 MiB + 1: one tail byte", "/media/4194305/b.bin", "", true, 4 * MiB + 1, 4 * MiB, 4 * MiB, 1,
         {"bytes=0-4194303", "bytes=4194304-4194304"}},
        {"6 MiB: the tail does not overlap the head", "/media/6291456/c.bin", "", true, 6 * MiB, 4 * MiB, 4 * MiB,
         2 * MiB, {"bytes=0-4194303", "bytes=4194304-6291455"}},
        {"a provider that caps ranges at 1 MiB", "/media/5242880/d.bin", "?cap=1048576", true, 5 * MiB, 1 * MiB,
         4 * MiB, 1 * MiB, {"bytes=0-4194303", "bytes=4194304-5242879"}},
        {"200 to the first range", "/media/6291456/e.bin", "?norange=1", false, 0, 0, 0, 0, {"bytes=0-4194303"}},
        {"no total in Content-Range", "/media/6291456/f.bin", "?nototal=1", false, 0, 0, 0, 0, {"bytes=0-4194303"}},
        {"a tail one byte short", "/media/6291456/g.bin", "?cap=2097151", false, 0, 0, 0, 0,
         {"bytes=0-4194303", "bytes=4194304-6291455"}},
        {"a tail cut off by the provider", "/media/6291456/h.bin", "?short=1000", false, 0, 0, 0, 0,
         {"bytes=0-4194303", "bytes=4194304-6291455"}},
        {"a refusal", "/media/6291456/i.bin", "?status=404", false, 0, 0, 0, 0, {"bytes=0-4194303"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The query is part of the address, so each variant is its own cache key.
        const std::string address = h.provider.url(c.path) + c.query;
        bool found = warm_and_wait(h, address);
        EXPECT_EQ(found, c.stored);
        // Failures too have finished once the address leaves the in-flight set.
        EXPECT_TRUE(testutil::eventually([&] { return ends::ends_in_flight().lock()->count(address) == 0; }));
        auto requests = h.provider.requests(c.path);
        std::vector<std::string> ranges;
        for (const auto& r : requests) ranges.push_back(r.range.value_or("none"));
        // Both lists are sorted because the head and tail requests run at once and may arrive in
        // either order.
        std::sort(ranges.begin(), ranges.end());
        auto want = c.ranges;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ranges, want);
        auto e = ends::ends_lookup(address);
        if (!c.stored) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->total, c.total);
        EXPECT_EQ(e->tail_offset, c.tail_offset);
        EXPECT_EQ(e->head, media_bytes(0, c.head));
        EXPECT_EQ(e->tail, media_bytes(c.tail_offset, c.tail));
        // Every stored entry in these cases has this content type.
        EXPECT_EQ(e->content_type, "application/octet-stream");
    }
    // Only stored entries are logged, and the log says how long it took.
    auto log = h.log();
    // The tail failures (g.bin) and the 200 answer (e.bin) leave no log line.
    EXPECT_NE(log.find("ends: " + h.provider.url("/media/3145728/a.bin") + " ready in "), std::string::npos) << log;
    EXPECT_EQ(log.find("e.bin"), std::string::npos) << log;
    EXPECT_EQ(log.find("g.bin"), std::string::npos) << log;
}

TEST(EndsWarm, HeadAndTailAreFetchedAtTheSameTime) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    // Both answers pause for 3 s after their first 1000 bytes: the tail
    // request must reach the provider while the head is still paused.
    const std::string path = "/media/6291456/both.bin";
    // stall and stallms make both answers pause for 3 s after their first 1000 bytes. The head's
    // headers, and with them the total, arrive before the pause.
    const std::string address = h.provider.url(path) + "?stall=1000&stallms=3000";
    ends::warm_ends(address);
    std::vector<testutil::ProviderRequest> reqs;
    ASSERT_TRUE(testutil::eventually([&] {
        reqs = h.provider.requests(path);
        return reqs.size() == 2;
    }));
    EXPECT_EQ(reqs[0].range, "bytes=0-4194303");
    EXPECT_EQ(reqs[1].range, "bytes=4194304-6291455");
    // done being false means the head's answer had not finished when the tail request was
    // recorded.
    EXPECT_FALSE(reqs[0].done) << "the tail was asked for only after the head had arrived";
    ASSERT_TRUE(ends::wait_for_ends(address, 20s));
    auto e = ends::ends_lookup(address);
    ASSERT_NE(e, nullptr);
    // Once the stall is over, both parts are complete: a 4 MiB head and a 2 MiB tail starting at 4
    // MiB.
    EXPECT_EQ(e->head, media_bytes(0, 4 * MiB));
    EXPECT_EQ(e->tail, media_bytes(4 * MiB, 2 * MiB));
}

TEST(EndsWarm, ACappedHeadLeavesTheGapToTheProvider) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    // The provider serves at most 1 MiB per range: the entry holds a 1 MiB head.
    const std::string path = "/media/5242880/capped.bin";
    // The file is 5 MiB. The entry holds a head of [0, 1048576) and a tail of [4194304, 5242880).
    // Bytes in between are not in memory.
    const std::string address = h.provider.url(path) + "?cap=1048576";
    ASSERT_TRUE(warm_and_wait(h, address));
    struct Case {
        std::string range;
        bool from_memory;
    } cases[] = {
        {"bytes=0-99", true},
        {"bytes=1048476-1048575", true},         // the head's last bytes
        {"bytes=2000000-2000099", false},        // between the head and the tail offset
        {"bytes=4194304-4194403", true},         // the tail
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        h.provider.clear_requests();
        auto r = testcurl::get(h.proxy_url(address), {.headers = {"Range: " + c.range}});
        EXPECT_EQ(r.status, 206);
        // substr(6) skips "bytes=", and stoull stops at the '-', which yields the first offset.
        std::uint64_t first = std::stoull(c.range.substr(6));
        EXPECT_EQ(r.body, media_bytes(first, 100));
        auto reqs = h.provider.requests(path);
        if (c.from_memory) {
            // The requests were cleared before each case, so an empty list means the proxy
            // answered from the entry.
            EXPECT_TRUE(reqs.empty());
        } else {
            ASSERT_EQ(reqs.size(), 1u);
            // A gap range is sent to the provider unchanged.
            EXPECT_EQ(reqs[0].range, c.range);
        }
    }
}

TEST(EndsWarm, AFailedWarmIsTriedAgainAndARunningOneIsNotDoubled) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    // The provider answers after 700 ms: three warms in that time make one prefetch.
    const std::string slow = h.provider.url("/media/6291456/slow.bin") + "?delay=700";
    // All three warms arrive while the first prefetch is still in flight, so only one prefetch
    // runs. That makes two provider requests: head and tail.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testcurl::get(h.warm_url(slow)).status, 204);
    EXPECT_TRUE(ends::wait_for_ends(slow, 15s));
    EXPECT_EQ(h.provider.requests("/media/6291456/slow.bin").size(), 2u);
    // A cached address is not fetched again.
    EXPECT_EQ(testcurl::get(h.warm_url(slow)).status, 204);
    // The 300 ms pause gives any extra fetch time to reach the provider before the count is
    // checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.provider.requests("/media/6291456/slow.bin").size(), 2u);

    // A short tail stores nothing; the next warm tries again.
    const std::string bad = h.provider.url("/media/6291456/again.bin") + "?cap=2097151";
    EXPECT_FALSE(warm_and_wait(h, bad));
    EXPECT_FALSE(warm_and_wait(h, bad));
    // A failed prefetch leaves no entry, so each warm repeats both requests: 2 × 2 = 4.
    EXPECT_EQ(h.provider.requests("/media/6291456/again.bin").size(), 4u);
}

TEST(EndsWarm, FourthFileEvictsTheOldestAndStaleEntriesGoToTheNetwork) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    // Each file is 1000 bytes, so its head holds all of it. The hand clock keeps creation times 1
    // s apart.
    CacheClock clock;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(h.provider.url("/media/1000/f" + std::to_string(i) + ".bin"));
        ASSERT_TRUE(warm_and_wait(h, files.back()));
        clock.advance(1s);
    }
    EXPECT_EQ(ends::ends_lookup(files[0]), nullptr);
    for (int i = 1; i < 4; ++i) EXPECT_NE(ends::ends_lookup(files[i]), nullptr) << i;

    // Answered from memory while fresh...
    h.provider.clear_requests();
    auto fresh = testcurl::get(h.proxy_url(files[3]), {.headers = {"Range: bytes=0-99"}});
    EXPECT_EQ(fresh.status, 206);
    EXPECT_EQ(fresh.body, media_bytes(0, 100));
    EXPECT_TRUE(h.provider.requests("/media/1000/f3.bin").empty());
    // ...and by the provider once 600 s old.
    clock.advance(600s);
    EXPECT_EQ(ends::ends_lookup(files[3]), nullptr);
    auto stale = testcurl::get(h.proxy_url(files[3]), {.headers = {"Range: bytes=0-99"}});
    EXPECT_EQ(stale.status, 206);
    EXPECT_EQ(stale.body, media_bytes(0, 100));
    EXPECT_EQ(h.provider.requests("/media/1000/f3.bin").size(), 1u);
}

TEST(EndsWarm, WarmRouteRefusesBadAddresses) {
    testutil::LiveHelper h;
    struct Case {
        std::string query;
        int status;
    } cases[] = {
        {"", 400},
        {"?url=", 400},
        {"?url=ftp%3A%2F%2Fh%2Fa.mkv", 400},
        {"?url=HTTP%3A%2F%2Fh%2Fa.mkv", 400},
        {"?uri=http%3A%2F%2Fh%2Fa.mkv", 400},
        {"?url=http%3A%2F%2F127.0.0.1%3A1%2Fa.mkv", 204},
    };
    for (const auto& c : cases) {
        auto r = testcurl::get(h.route("/warm/", c.query));
        EXPECT_EQ(r.status, c.status) << c.query;
        if (c.status == 400) {
            EXPECT_EQ(r.body, "Missing or invalid url");
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
        } else {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-Type"), std::nullopt);
        }
    }
}

TEST(EndsWait, ReturnsAtOnceWhenNothingRunsAndHonoursItsLimit) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::string address = h.provider.url("/media/5000/w.bin");
    auto t0 = std::chrono::steady_clock::now();
    // Nothing was warmed for this address, so the call returns false well before its 10 s limit.
    EXPECT_FALSE(ends::wait_for_ends(address, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "no prefetch runs: no reason to wait";

    // A prefetch that takes 600 ms is waited for...
    const std::string slow = h.provider.url("/media/5000/w.bin") + "?delay=600";
    ends::warm_ends(slow);
    EXPECT_TRUE(ends::wait_for_ends(slow, 15s));
    // ...and a limit of 0 gives false even with an entry.
    EXPECT_FALSE(ends::wait_for_ends(slow, 0ms));
    // A limit shorter than the prefetch runs out.
    const std::string slower = h.provider.url("/media/5000/w.bin") + "?delay=3000";
    ends::warm_ends(slower);
    EXPECT_FALSE(ends::wait_for_ends(slower, 200ms));
    EXPECT_TRUE(ends::wait_for_ends(slower, 15s));
}

TEST(RemoteSource, ReadsFromMemoryWhereItCanAndFromTheProviderElse) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::string path = "/media/6291456/src.bin";
    const std::string address = h.provider.url(path);
    // Before the warm there is no entry, so the total is unknown. After the warm it comes from the
    // entry without a request.
    auto src = std::make_shared<ends::RemoteSource>(address);
    EXPECT_EQ(src->total_len(), std::nullopt);
    ASSERT_TRUE(warm_and_wait(h, address));
    EXPECT_EQ(src->total_len(), 6 * MiB);
    h.provider.clear_requests();

    struct Case {
        std::uint64_t offset;
        std::vector<std::string> ranges;  // what the provider is asked
    } cases[] = {
        {6 * MiB, {}},                        // at the end: no bytes, no request
        {7 * MiB, {}},
        {5 * MiB, {}},                        // inside the tail
        {4 * MiB, {}},                        // the tail's first byte
        {10, {"bytes=4194304-"}},             // head from memory, the rest fetched
        {4 * MiB - 1, {"bytes=4194304-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        h.provider.clear_requests();
        auto reader = src->open_at(c.offset);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        // open_at makes no request. Fetching starts at the first read.
        EXPECT_TRUE(h.provider.requests(path).empty()) << "nothing is fetched before the first read";
        util::Error err;
        std::string got = read_all(**reader, &err);
        EXPECT_EQ(err.message, "");
        // Example: an offset of 7 MiB is past the end, so the expected length is 0, not a wrapped
        // value.
        std::uint64_t want_len = c.offset >= 6 * MiB ? 0 : 6 * MiB - c.offset;
        ASSERT_EQ(got.size(), want_len);
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of data.
        EXPECT_TRUE(got == media_bytes(c.offset, want_len));
        std::vector<std::string> ranges;
        for (const auto& r : h.provider.requests(path)) ranges.push_back(r.range.value_or("none"));
        EXPECT_EQ(ranges, c.ranges);
    }
}

TEST(RemoteSource, WithoutAnEntryAsksTheProvider) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    {
        // With no entry, one open range is sent from the offset, and the total is learned from the
        // answer's Content-Range.
        ends::RemoteSource src(h.provider.url("/media/50000/plain.bin"));
        auto reader = src.open_at(1000);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        EXPECT_EQ(read_all(**reader), media_bytes(1000, 49000));
        EXPECT_EQ(src.total_len(), 50000u) << "learned from Content-Range";
        auto reqs = h.provider.requests("/media/50000/plain.bin");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].range, "bytes=1000-");
    }
    {
        // A provider that ignores ranges: the whole file at 0, a clear error elsewhere.
        ends::RemoteSource src(h.provider.url("/media/50000/norange.bin") + "?norange=1");
        auto whole = src.open_at(0);
        ASSERT_TRUE(whole.ok()) << whole.error().message;
        EXPECT_EQ(read_all(**whole), media_bytes(0, 50000));
        auto later = src.open_at(1000);
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error().kind, util::ErrorKind::Other);
        EXPECT_EQ(later.error().message, "the provider answered 200 to a range request");
        EXPECT_EQ(src.total_len(), std::nullopt);
    }
    {
        // A refusal keeps the provider's status in the text, for the converter to find.
        ends::RemoteSource src(h.provider.url("/media/50000/refused.bin") + "?status=403");
        auto r = src.open_at(0);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message.find("status code 403"), std::string::npos) << r.error().message;
    }
    {
        ends::RemoteSource src("http://127.0.0.1:1/gone.mkv");
        auto r = src.open_at(0);
        ASSERT_FALSE(r.ok());
        // For an address that cannot be reached, the error text begins with the address itself.
        EXPECT_EQ(r.error().message.rfind("http://127.0.0.1:1/gone.mkv", 0), 0u) << r.error().message;
    }
}

TEST(RemoteSource, AnEntryOfAnEmptyFileGivesNoBytesAndNoRequest) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    const std::string address = h.provider.url("/media/0/empty.bin");
    {
        // Stores an entry for an empty file directly in the process-wide cache. The block releases
        // the lock before the source is used.
        auto lock = ends::ends_cache().lock();
        ends::cache_store(*lock, address, small_entry(0, 0, 0));
    }
    ends::RemoteSource src(address);
    // The total of 0 comes from the entry, and reading yields nothing without a request.
    EXPECT_EQ(src.total_len(), 0u);
    auto r = src.open_at(0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(read_all(**r), "");
    EXPECT_TRUE(h.provider.requests("/media/0/empty.bin").empty());
}

TEST(RemoteSource, SharedAcrossThreads) {
    testutil::LiveHelper h;
    ASSERT_TRUE(h.provider.ok());
    auto src = std::make_shared<ends::RemoteSource>(h.provider.url("/media/200000/shared.bin"));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // There are four threads with five offsets each, for example thread 3 with i = 4 at offset
    // 3148. Each read returns the whole rest of the file and then checks the total. good reaches
    // 20 only if every open succeeds, every read matches and total_len is always 200000. A failed
    // open is skipped and leaves the count short.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::uint64_t off = static_cast<std::uint64_t>(t * 1000 + i * 37);
                auto r = src->open_at(off);
                if (!r.ok()) continue;
                if (read_all(**r) == media_bytes(off, 200000 - off)) ++good;
                auto len = src->total_len();
                if (!len || *len != 200000u) --good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, 20);
}
