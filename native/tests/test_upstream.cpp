// Provider fetches through the shared client, the redirect cache and the
// gate, against the test provider over loopback.
#include "server/upstream.hpp"

#include "gate.hpp"
#include "provider.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testutil::media_bytes;
using testutil::TestProvider;
using Clock = std::chrono::steady_clock;

namespace {

// Reads until end or error. An error ends the loop silently, so a failed read shows as a shorter
// body.
std::string drain(util::ByteReader& r) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = r.read(buf);
        if (!n.ok() || *n == 0) return out;
        out.append(buf, *n);
    }
}

// A loopback port expected to have no listener, so connecting to it is refused.
std::string dead_address(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(testutil::unused_loopback_port()) + std::string(path);
}

class Upstream : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test at once if the test provider did not start, with its error. LOCALAPPDATA
        // points the log into dir.
        ASSERT_TRUE(provider.ok()) << provider.error();
        ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    }
    std::string logged() const { return testutil::read_file(dir.path / "Quorvellan" / "Logs" / "app.log"); }

    testutil::TempDir dir;
    TestProvider provider{true};
};

TEST_F(Upstream, AnswersAndFailures) {
    struct Case {
        std::string address;
        bool ok;
        server::FetchError::Kind kind;
        int status;
        std::string text;  // the whole text; for transport failures its beginning
        std::string body;
    };
    const std::string refused = dead_address("/movie/u/p/1.mkv");
    // Status failures carry the final address, plus "(redirected from ...)" when a redirect
    // happened. Two redirects are followed, but six end in a transport failure. Transport texts
    // begin with the address and ": " and go on with a reason.
    const Case cases[] = {
        {provider.url("/media/10/a.ts"), true, {}, 200, "", media_bytes(0, 10)},
        {provider.url("/status/404"), false, server::FetchError::Kind::Status, 404,
         provider.url("/status/404") + ": status code 404", "status 404"},
        {provider.url("/redirect/2/status/500"), false, server::FetchError::Kind::Status, 500,
         provider.url("/status/500") + ": status code 500 (redirected from " + provider.url("/redirect/2/status/500") + ")",
         "status 500"},
        {provider.url("/movie/u/p/10.mkv?status=403"), false, server::FetchError::Kind::Status, 403,
         provider.url("/movie/u/p/10.mkv?status=403") + ": status code 403", "status 403"},
        {refused, false, server::FetchError::Kind::Transport, 0, refused + ": ", ""},
        {provider.url("/redirect/6/media/10/a.ts"), false, server::FetchError::Kind::Transport, 0,
         provider.url("/redirect/6/media/10/a.ts") + ": ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = server::fetch_upstream(c.address, std::nullopt);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r.response().status, c.status);
            // The header name is matched without regard to case.
            EXPECT_EQ(r.response().header("content-TYPE"), "video/mp2t");
            EXPECT_EQ(drain(*r.response().body), c.body);
            continue;
        }
        auto& e = r.error();
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.status, c.status);
        if (c.kind == server::FetchError::Kind::Status) {
            EXPECT_EQ(e.text, c.text);
            ASSERT_TRUE(e.response);
            EXPECT_EQ(e.response->status, c.status);
            EXPECT_EQ(e.response->header("Content-Type"), "text/plain");
            EXPECT_EQ(drain(*e.response->body), c.body);
        } else {
            EXPECT_EQ(e.text.rfind(c.text, 0), 0u) << e.text;
            EXPECT_GT(e.text.size(), c.text.size());
            EXPECT_FALSE(e.response);
        }
    }
}

TEST_F(Upstream, ProviderAndDevelopmentClients) {
    // Each accessor returns the same client every time.
    EXPECT_EQ(server::provider_agent(), server::provider_agent());
    EXPECT_EQ(server::dev_agent(), server::dev_agent());

    auto r = server::provider_agent()->get(provider.url("/redirect/1/media/10/p.ts"), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    auto d = server::dev_agent()->get(provider.url("/redirect/1/media/10/d.ts"), {});
    ASSERT_TRUE(d.ok());
    // The development client answers with the redirect itself. The provider client followed its
    // redirect to a 200.
    EXPECT_EQ(d->status, 302);  // the development client follows nothing

    auto p = provider.requests("/media/10/p.ts");
    ASSERT_EQ(p.size(), 1u);
    // Only the provider client sends its user agent and asks for gzip. The development client
    // sends no user agent.
    EXPECT_EQ(p[0].user_agent, "Quorvellan/0.1");
    EXPECT_EQ(p[0].accept_encoding, "gzip");
    auto dev = provider.requests("/redirect/1/media/10/d.ts");
    ASSERT_EQ(dev.size(), 1u);
    EXPECT_EQ(dev[0].user_agent, std::nullopt);
}

class RedirectCache : public Upstream {
protected:
    // Fetches through this fixture's own cache, with a clock the test sets, so expiry is tested
    // without waiting.
    server::FetchResult fetch(const std::string& address, std::optional<std::string> range = std::nullopt) {
        return server::fetch_upstream_in(cache, [this] { return now; }, address, range);
    }
    std::optional<std::string> lookup(const std::string& address) { return server::redirect_lookup_in(cache, address, now); }

    server::RedirectCache cache;
    // A fixed start far from the clock's zero, used for every time the tests set.
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    Clock::time_point now = t0;
};

TEST_F(RedirectCache, UsedForThreeHundredSeconds) {
    const auto address = provider.url("/redirect-second/media/1000/a.mkv");
    const auto final_url = provider.second_url("/media/1000/a.mkv");

    // The address redirects to the provider's second port. The final address is stored against the
    // requested one.
    auto r = fetch(address, "bytes=0-9");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.response().status, 206);
    EXPECT_EQ(r.response().final_url, final_url);
    EXPECT_EQ(lookup(address), final_url);

    // Within 299 s (whole seconds) the second fetch goes straight to the final address.
    now = t0 + 299s + 999ms;
    auto again = fetch(address, "bytes=10-19");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(drain(*again.response().body), media_bytes(10, 10));
    EXPECT_EQ(provider.requests("/redirect-second/media/1000/a.mkv").size(), 1u);
    auto finals = provider.requests("/media/1000/a.mkv");
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[1].local_port, provider.second_port());
    EXPECT_EQ(finals[1].range, "bytes=10-19");

    // At 300 s the address itself is fetched again and stored afresh.
    now = t0 + 300s;
    EXPECT_EQ(lookup(address), std::nullopt);
    ASSERT_TRUE(fetch(address).ok());
    EXPECT_EQ(provider.requests("/redirect-second/media/1000/a.mkv").size(), 2u);
    now = t0 + 599s;
    EXPECT_EQ(lookup(address), final_url);
}

TEST_F(RedirectCache, StoredOnlyWhenTheFinalAddressDiffers) {
    const auto plain = provider.url("/media/10/b.mkv");
    ASSERT_TRUE(fetch(plain).ok());
    EXPECT_EQ(lookup(plain), std::nullopt);

    // The client's normal form of the address counts as a redirect.
    const auto odd = "HTTP://127.0.0.1:" + std::to_string(provider.port()) + "/media/10/../10/c.mkv";
    auto r = fetch(odd);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.response().final_url, provider.url("/media/10/c.mkv"));
    EXPECT_EQ(lookup(odd), provider.url("/media/10/c.mkv"));

    // Failures are not stored, redirected or not.
    const auto failing = provider.url("/redirect/1/status/404");
    EXPECT_FALSE(fetch(failing).ok());
    EXPECT_EQ(lookup(failing), std::nullopt);
}

TEST_F(RedirectCache, CachedTargetThatFailsIsDroppedAndTheAddressFetched) {
    const auto address = provider.url("/redirect-second/media/1000/a.mkv");
    const auto final_url = provider.second_url("/media/1000/a.mkv");
    // The entry is planted by hand. Its target fails, by status or by refused connection. The
    // entry is dropped, the address itself is fetched, and the true final address replaces it.
    for (const std::string& target : {provider.url("/status/404"), dead_address("/media/1000/a.mkv")}) {
        SCOPED_TRACE(target);
        provider.clear_requests();
        cache.lock()->insert_or_assign(address, server::RedirectEntry{target, t0});
        auto r = fetch(address, "bytes=0-99");
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(r.response().status, 206);
        EXPECT_EQ(r.response().final_url, final_url);
        EXPECT_EQ(drain(*r.response().body), media_bytes(0, 100));
        EXPECT_EQ(lookup(address), final_url);
        EXPECT_EQ(provider.requests("/redirect-second/media/1000/a.mkv").size(), 1u);
    }
    // The refused target never reaches the provider, so the provider saw only the address and its
    // final address.
    EXPECT_EQ(provider.all_requests().size(), 2u);  // the last round: the address and its final address

    // The entry goes even when the address itself then fails too.
    const auto gone = provider.url("/status/410");
    // The planted entry goes even though the address also fails, and nothing new is stored.
    cache.lock()->insert_or_assign(gone, server::RedirectEntry{provider.url("/status/404"), t0});
    auto r = fetch(gone);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, gone + ": status code 410");
    EXPECT_EQ(lookup(gone), std::nullopt);
    EXPECT_EQ(cache.lock()->count(gone), 0u);
}

TEST_F(RedirectCache, MarkedCacheIsBypassed) {
    const auto address = provider.url("/redirect-second/media/1000/a.mkv");
    // Throwing while the lock guard is alive leaves the cache marked. After that, fetches neither
    // use nor store entries: the planted target gets no request, and no redirect is kept.
    try {
        auto l = cache.lock();
        l->insert_or_assign(address, server::RedirectEntry{provider.url("/status/404"), t0});
        throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
    auto r = fetch(address);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(provider.requests("/status/404").size(), 0u);
    EXPECT_EQ(lookup(address), std::nullopt);
}

TEST_F(Upstream, StatusesAreReportedUnderTheRequestedAddress) {
    // A catalogue address refused: no slow-down, whatever the target.
    auto r = server::gated_get(provider.url("/player_api.php"), std::nullopt, provider.url("/movie/u/p/1.mkv?status=429"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 429);
    EXPECT_FALSE(gate::process_gate().lock()->slow_until.has_value());

    const auto film = provider.url("/movie/user/pass/7.mkv");
    // A 429 for a film sets the gate's slow-down about 20 s ahead. The error text names the
    // fetched address.
    r = server::gated_get(film, std::nullopt, provider.url("/status/429"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, provider.url("/status/429") + ": status code 429");
    auto deadline = gate::process_gate().lock()->slow_until;
    ASSERT_TRUE(deadline.has_value());
    EXPECT_GT(*deadline, Clock::now() + 19s);
    // The log line names the film with its account segments masked.
    EXPECT_NE(logged().find("gate: 429 from " + provider.url("/movie/***/***/7.mkv") + "; stream requests slow down for 20 s"),
              std::string::npos)
        << logged();
}

TEST_F(Upstream, ABusyRefusalThatSaysWhenToComeBackIsNotedInItsText) {
    // Asked for a catalogue address, so that no refusal slows the others.
    struct Case {
        std::string query;
        int status;
        bool noted;
    };
    // The note is added only for 429 or 509 with a retry-after value. Other statuses, or no
    // retry-after value, give the bare text.
    const std::vector<Case> cases = {
        {"?status=429&retryafter=30", 429, true},
        {"?status=509&retryafter=30", 509, true},
        {"?status=429", 429, false},
        {"?status=509", 509, false},
        {"?status=403&retryafter=30", 403, false},
        {"?status=458&retryafter=30", 458, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto target = provider.url("/movie/u/p/busy.mkv" + c.query);
        auto r = server::gated_get(provider.url("/player_api.php"), std::nullopt, target);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().text, target + ": status code " + std::to_string(c.status) +
                                      (c.noted ? " (" + std::string(server::kComeBackLaterNote) + ")" : ""));
    }
}

TEST_F(Upstream, GatedRequestsStartAtLeast250MillisecondsApart) {
    const auto film = provider.url("/movie/u/p/100.mkv");
    // A connection made beforehand, so that no request's connect skews the arrival times.
    auto warm = server::fetch_upstream(provider.url("/media/10/warm.txt"), std::nullopt);
    ASSERT_TRUE(warm.ok());
    EXPECT_EQ(drain(*warm.response().body), media_bytes(0, 10));
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        auto r = server::fetch_upstream(film, std::nullopt);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(drain(*r.response().body), media_bytes(0, 100));
    }
    // Three gated starts at least 250 ms apart take 0, 250 and 500 ms, so the three fetches need
    // at least 500 ms.
    EXPECT_GE(Clock::now() - start, 500ms);
    {
        // The starts handed out: at least 250 ms apart (the warm-up was not gated).
        auto gate = gate::process_gate().lock();
        // Holds only the three film starts. The warm-up left no reservation.
        ASSERT_EQ(gate->reserved.size(), 3u);
        EXPECT_GE(gate->reserved[1] - gate->reserved[0], 250ms);
        EXPECT_GE(gate->reserved[2] - gate->reserved[1], 250ms);
    }
    auto log = provider.requests("/movie/u/p/100.mkv");
    ASSERT_EQ(log.size(), 3u);
    // Arrival times at the provider; its clock runs in another busy process, so with some slack.
    EXPECT_GE(log[1].time_ms - log[0].time_ms, 200);
    EXPECT_GE(log[2].time_ms - log[1].time_ms, 200);

    // Playlists and catalogue requests are not paced.
    auto t = Clock::now();
    // Three ungated fetches well under 2 s show that no 250 ms pacing applies to them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server::fetch_upstream(provider.url("/media/10/list.txt"), std::nullopt).ok());
    EXPECT_LT(Clock::now() - t, 2s);
}

// A film of a one-connection account asked for again right after it was
// played, at a provider that frees the account's slot 2 s after a
// connection ended: refused, and asked again until the slot is free, each
// request after a turn of its own in the pacing gate.
TEST_F(Upstream, EachRequestOfARefusalAskedAgainTakesATurn) {
    testutil::TempDir films;
    std::ofstream(films.path / "film.mkv", std::ios::binary) << media_bytes(0, 1000);
    TestProvider one(false, {"--media-dir", films.path.string()});
    ASSERT_TRUE(one.ok()) << one.error();
    const auto film = one.url("/movie/late2000/p/film.mkv");
    // The connection group stays in force for this scope and covers both fetches of the film.
    platform::http_client::InGroup in_group(std::make_shared<platform::http_client::ConnectionGroup>(true, one.url("")));
    for (int i = 0; i < 2; ++i) {
        auto r = server::fetch_upstream(film, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(drain(*r.response().body), media_bytes(0, 1000));
    }
    const auto log = one.requests("/movie/late2000/p/film.mkv");
    std::size_t refusals = 0;
    for (const auto& e : log) refusals += e.status == 403;
    EXPECT_GE(refusals, 1u) << "the provider still held the slot";
    // Two successful fetches plus every refused attempt. Every attempt, retries included, reserved
    // its own start.
    EXPECT_EQ(log.size(), refusals + 2);
    auto gate = gate::process_gate().lock();
    ASSERT_EQ(gate->reserved.size(), log.size());
    // Consecutive reserved starts, retries included, are at least 250 ms apart.
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_GE(gate->reserved[i] - gate->reserved[i - 1], 250ms) << i;
}

TEST_F(Upstream, LazyRangeReader) {
    {
        server::LazyRangeReader r(provider.url("/media/1000/a.mkv"), "bytes=10-19");
        // Constructing the reader sends nothing. The request goes out on the first read, with the
        // range given.
        EXPECT_EQ(provider.requests("/media/1000/a.mkv").size(), 0u);  // nothing until the first read
        char buf[64];
        auto n = r.read(buf);
        ASSERT_TRUE(n.ok()) << n.error().message;
        EXPECT_EQ(std::string(buf, *n), media_bytes(10, 10));
        n = r.read(buf);
        ASSERT_TRUE(n.ok());
        // After the ten bytes the next read returns 0, meaning the end.
        EXPECT_EQ(*n, 0u);
        auto log = provider.requests("/media/1000/a.mkv");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].range, "bytes=10-19");
    }
    struct Case {
        std::string address;
        std::string message;  // whole, or the beginning for a transport failure
        bool prefix;
    };
    const auto refused = dead_address("/x.mkv");
    // A server that ignores the range and answers 200 is an error ("status 200"), as are a status
    // failure and a refused connection.
    const Case cases[] = {
        {provider.url("/media/1000/b.mkv?norange=1"), "status 200", false},
        {provider.url("/status/404"), provider.url("/status/404") + ": status code 404", false},
        {refused, refused + ": ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        server::LazyRangeReader r(c.address, "bytes=0-9");
        char buf[16];
        // A failed read does not stick. Each read fetches again and fails the same way, as the
        // request counts below confirm.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto n = r.read(buf);
            ASSERT_FALSE(n.ok());
            EXPECT_EQ(n.error().kind, util::ErrorKind::Other);
            if (c.prefix) EXPECT_EQ(n.error().message.rfind(c.message, 0), 0u) << n.error().message;
            else EXPECT_EQ(n.error().message, c.message);
        }
    }
    // Each failed read fetched again.
    EXPECT_EQ(provider.requests("/media/1000/b.mkv").size(), 2u);
    EXPECT_EQ(provider.requests("/status/404").size(), 2u);
}

}  // namespace
