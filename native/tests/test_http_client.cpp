// The libcurl client against the test provider over loopback.
#include "platform/http_client.hpp"

#include "provider.hpp"
#include "testutil.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

namespace hc = platform::http_client;
using namespace std::chrono_literals;
using testutil::media_bytes;
using testutil::TestProvider;

namespace {

hc::Config test_config() {
    hc::Config c;
    c.connect_timeout = std::chrono::seconds(5);
    c.read_timeout = std::chrono::seconds(1);
    c.user_agent = std::string("client-test/1");
    return c;
}

struct Drained {
    std::string body;
    std::optional<util::Error> error;
};

Drained drain(util::ByteReader& r, std::size_t chunk = 65536) {
    Drained d;
    std::string buf(chunk, '\0');
    for (;;) {
        auto n = r.read(buf);
        if (!n.ok()) {
            d.error = n.error();
            return d;
        }
        if (*n == 0) return d;
        d.body.append(buf.data(), *n);
    }
}

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(provider.ok()) << provider.error(); }
    TestProvider provider{true};
    std::shared_ptr<hc::Client> client = hc::Client::create(test_config());
};

TEST_F(HttpClient, RelaysStatusHeadersAndBodyOfEveryStatus) {
    struct Case {
        std::string path;
        std::optional<std::string> range;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    const Case cases[] = {
        {"/media/1000/a.mkv", std::nullopt, 200,
         {{"content-type", "video/x-matroska"}, {"Accept-Ranges", "bytes"}, {"CONTENT-LENGTH", "1000"}}, media_bytes(0, 1000)},
        {"/media/1000/a.mkv", "bytes=100-199", 206, {{"Content-Range", "bytes 100-199/1000"}}, media_bytes(100, 100)},
        {"/media/1000/a.mkv?nototal=1", "bytes=990-", 206, {{"Content-Range", "bytes 990-999/*"}}, media_bytes(990, 10)},
        {"/media/1000/a.mkv?norange=1", "bytes=100-199", 200, {}, media_bytes(0, 1000)},
        {"/media/1000/a.mkv", "bytes=5000-", 416, {{"Content-Range", "bytes */1000"}}, ""},
        {"/status/401", std::nullopt, 401, {{"Content-Type", "text/plain"}}, "status 401"},
        {"/status/403", std::nullopt, 403, {}, "status 403"},
        {"/status/404", std::nullopt, 404, {}, "status 404"},
        {"/status/429", std::nullopt, 429, {}, "status 429"},
        {"/status/500", std::nullopt, 500, {}, "status 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::pair<std::string, std::string>> req;
        if (c.range) req.emplace_back("Range", *c.range);
        auto r = client->get(provider.url(c.path), req);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->final_url, provider.url(c.path));
        EXPECT_FALSE(r->redirected);
        for (const auto& [k, v] : c.headers) EXPECT_EQ(r->header(k), v) << k;
        auto d = drain(*r->body);
        EXPECT_FALSE(d.error) << d.error->message;
        EXPECT_EQ(d.body, c.body);
    }
    auto log = provider.requests("/media/1000/a.mkv");
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].range, "bytes=100-199");
    EXPECT_EQ(log[0].range, std::nullopt);
    EXPECT_EQ(log[0].user_agent, "client-test/1");
    EXPECT_EQ(log[0].accept_encoding, "gzip");
}

TEST_F(HttpClient, SendsAddressesInTheirNormalisedForm) {
    // Provider lists carry addresses with blanks; they are sent escaped, and
    // the final address says what was sent.
    auto r = client->get(provider.url("/media/10/My Film.mkv"), {});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->final_url, provider.url("/media/10/My%20Film.mkv"));
    EXPECT_EQ(drain(*r->body).body, media_bytes(0, 10));
    EXPECT_EQ(provider.requests("/media/10/My%20Film.mkv").size() + provider.requests("/media/10/My Film.mkv").size(), 1u);
}

TEST_F(HttpClient, DecodesGzipAndLeavesTheEncodingVisible) {
    for (std::size_t size : {0u, 1u, 300000u}) {
        auto r = client->get(provider.url("/media/" + std::to_string(size) + "/a.txt?gzip=1"), {});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Encoding"), "gzip");
        // Small reads walk the decoder through many partial steps.
        auto d = drain(*r->body, size > 1000 ? 7 : 65536);
        ASSERT_FALSE(d.error) << d.error->message;
        EXPECT_EQ(d.body, media_bytes(0, size)) << size;
    }
}

TEST_F(HttpClient, GzipNotAnnouncedPassesTheBodyAsSent) {
    auto c = test_config();
    c.accept_gzip = false;
    auto r = hc::Client::create(c)->get(provider.url("/media/1000/a.txt?gzip=1"), {});
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto d = drain(*r->body);
    ASSERT_FALSE(d.error);
    ASSERT_GE(d.body.size(), 2u);
    EXPECT_EQ(d.body.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(provider.requests("/media/1000/a.txt").at(0).accept_encoding, std::nullopt);
}

TEST_F(HttpClient, FollowsRedirectsToTheFinalAnswer) {
    struct Case {
        std::string path;
        std::string final_url;
    };
    const Case cases[] = {
        {"/redirect/1/media/10/x.ts", provider.url("/media/10/x.ts")},
        {"/redirect/5/media/10/x.ts?cap=4", provider.url("/media/10/x.ts?cap=4")},
        {"/redirect-second/media/10/x.ts", provider.second_url("/media/10/x.ts")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = client->get(provider.url(c.path), {});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->final_url, c.final_url);
        EXPECT_TRUE(r->redirected);
        EXPECT_EQ(r->header("Location"), std::nullopt);  // the redirect's head is not the answer's
        EXPECT_EQ(r->header("Content-Type"), "video/mp2t");
        auto d = drain(*r->body);
        EXPECT_FALSE(d.error);
        EXPECT_EQ(d.body, media_bytes(0, 10));  // no bytes of the redirects' own bodies
    }
    auto second = provider.requests("/media/10/x.ts");
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[2].local_port, provider.second_port());
}

// libcurl follows a Location of any 3xx answer, not only of the five usual
// ones: the answer must then be the final one, head and body together.
TEST_F(HttpClient, EveryRedirectStatusThatIsFollowedGivesTheFinalAnswer) {
    for (int status : {300, 301, 302, 303, 304, 305, 306, 307, 308, 399}) {
        SCOPED_TRACE(status);
        std::string target = provider.url("/media/10/x.ts");
        std::string query;
        platform::url::form_encode_append(query, target);
        auto r = client->get(provider.url("/goto?url=" + query + "&status=" + std::to_string(status)), {});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->final_url, target);
        EXPECT_TRUE(r->redirected);
        EXPECT_EQ(r->header("Location"), std::nullopt);
        EXPECT_EQ(r->header("Content-Type"), "video/mp2t");
        auto d = drain(*r->body);
        EXPECT_FALSE(d.error);
        EXPECT_EQ(d.body, media_bytes(0, 10));
    }
}

TEST_F(HttpClient, SixthRedirectIsATransportFailure) {
    auto address = provider.url("/redirect/6/media/10/x.ts");
    auto r = client->get(address, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(address + ": ", 0), 0u) << r.error().message;
    EXPECT_EQ(provider.requests("/media/10/x.ts").size(), 0u);
}

TEST_F(HttpClient, NoRedirectsFollowedWhenTheLimitIsZero) {
    auto c = test_config();
    c.max_redirects = 0;
    auto address = provider.url("/redirect/1/media/10/x.ts");
    auto r = hc::Client::create(c)->get(address, {});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/media/10/x.ts");
    EXPECT_EQ(r->final_url, address);
    EXPECT_FALSE(r->redirected);
    EXPECT_EQ(drain(*r->body).body, "redirecting");
}

TEST_F(HttpClient, ConnectionFailureBeginsWithTheAddress) {
    auto address = "http://127.0.0.1:" + std::to_string(testutil::unused_loopback_port()) + "/live/u/p/1.ts";
    auto r = client->get(address, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(address + ": ", 0), 0u) << r.error().message;

    for (std::string bad : {"not an address", "ftp://127.0.0.1/x"}) {
        auto b = client->get(bad, {});
        ASSERT_FALSE(b.ok()) << bad;
        EXPECT_EQ(b.error().message.rfind(bad + ": ", 0), 0u) << b.error().message;
    }
    auto h = client->get(provider.url("/media/10/a.mkv"), {{"Range", "bytes=0-1\r\nX-Injected: 1"}});
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(provider.requests("/media/10/a.mkv").size(), 0u);
}

// Bodies that end early or go quiet: the bytes before the fault arrive, and
// then read() fails (and keeps failing) instead of reporting a clean end.
TEST_F(HttpClient, BodyThatEndsEarlyIsAReadError) {
    struct Case {
        std::string path;
        std::size_t good_bytes;  // at least this much arrives first, all correct
        util::ErrorKind kind;
    };
    const Case cases[] = {
        {"/media/1000000/a.mkv?stall=200000&stallms=4000", 200000, util::ErrorKind::TimedOut},
        {"/media/1000000/a.mkv?reset=300000", 0, util::ErrorKind::Other},
        {"/media/1000000/a.mkv?short=300000", 300000, util::ErrorKind::UnexpectedEof},
        {"/media/100000/a.mkv?corruptgzip=1", 0, util::ErrorKind::InvalidData},
        {"/media/100000/a.mkv?truncgzip=1", 0, util::ErrorKind::UnexpectedEof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto address = provider.url(c.path);
        auto r = client->get(address, {});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        auto started = std::chrono::steady_clock::now();
        auto d = drain(*r->body);
        ASSERT_TRUE(d.error) << "read " << d.body.size() << " bytes and a clean end";
        EXPECT_EQ(d.error->kind, c.kind) << d.error->message;
        EXPECT_EQ(d.error->message.rfind(address + ": ", 0), 0u) << d.error->message;
        EXPECT_GE(d.body.size(), c.good_bytes);
        EXPECT_EQ(d.body, media_bytes(0, d.body.size()));
        if (c.kind == util::ErrorKind::TimedOut) {
            // The read limit (1 s here), not the provider's 4 s pause, ended it.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
        }
        char b[16];
        auto again = r->body->read(b);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message, d.error->message);
    }
}

TEST_F(HttpClient, HeadThatNeverComesIsATransportFailure) {
    auto address = provider.url("/media/10/a.mkv?delay=4000");
    auto r = client->get(address, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, address + ": no data for 1 s");
}

TEST_F(HttpClient, SlowReaderHoldsTheProviderBack) {
    const std::uint64_t size = 100'000'000;
    auto path = "/media/" + std::to_string(size) + "/big.mkv";
    auto rss_before = resident_bytes();
    auto r = client->get(provider.url(path), {});
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::string buf(65536, '\0');
    ASSERT_TRUE(r->body->read(buf).ok());
    // Reads of a few bytes make the client run, but it must not run ahead.
    for (int i = 0; i < 50; ++i) {
        char small[4];
        ASSERT_TRUE(r->body->read(small).ok());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto log = provider.requests(path);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].done);
    EXPECT_LT(log[0].bytes_sent, 32u * 1024 * 1024) << "the provider was not held back";
    EXPECT_LT(resident_bytes(), rss_before + 32u * 1024 * 1024);

    // The rest still arrives whole; spot checks of its bytes.
    std::uint64_t pos = 65536 + 200;
    for (;;) {
        auto n = r->body->read(buf);
        ASSERT_TRUE(n.ok()) << n.error().message;
        if (*n == 0) break;
        bool same = true;
        for (std::size_t i = 0; i < *n; i += 997) same = same && buf[i] == testutil::media_byte(pos + i);
        ASSERT_TRUE(same) << pos;
        pos += *n;
    }
    EXPECT_EQ(pos, size);
    EXPECT_LT(resident_bytes(), rss_before + 32u * 1024 * 1024);
}

TEST_F(HttpClient, ReusesConnectionsAndServesThreadsAtOnce) {
    for (int i = 0; i < 3; ++i) {
        auto r = client->get(provider.url("/media/100/a.mkv"), {});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(drain(*r->body).body, media_bytes(0, 100));
    }
    auto log = provider.requests("/media/100/a.mkv");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].remote_port, log[0].remote_port);
    EXPECT_EQ(log[2].remote_port, log[0].remote_port);

    // Eight threads at once, each with its own ranges.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                std::uint64_t start = static_cast<std::uint64_t>(t) * 100000 + static_cast<std::uint64_t>(k) * 1000;
                auto r = client->get(provider.url("/media/5000000/b.mkv"),
                                     {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + 99999)}});
                if (!r.ok() || r->status != 206) continue;
                auto d = drain(*r->body, 1000);
                if (!d.error && d.body == media_bytes(start, 100000)) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 40);
}

TEST_F(HttpClient, ConnectionGroupsOwnTheirConnections) {
    // A read limit well above every wait here: only the group ends a transfer.
    hc::Config config = test_config();
    config.read_timeout = std::chrono::seconds(30);
    auto client = hc::Client::create(config);
    // The provider pauses after 100 kB of a file too large for the sockets' buffers.
    const std::string big = provider.url("/media/50000000/g.mkv?stall=100000&stallms=20000");
    auto read_head_part = [](util::ByteReader& r) {
        std::string buf(100000, '\0');
        std::size_t got = 0;
        while (got < buf.size()) {
            auto n = r.read(std::span<char>(buf.data() + got, buf.size() - got));
            if (!n.ok() || *n == 0) return false;
            got += *n;
        }
        return true;
    };
    struct Case {
        const char* what;
        bool one_at_a_time;
        bool first_survives;  // the first transfer's rest still comes after a second one opened
    } cases[] = {
        {"one connection at a time: the second shuts the first", true, false},
        {"a group of several: both stand", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider.clear_requests();
        auto group = std::make_shared<hc::ConnectionGroup>(c.one_at_a_time);
        hc::InGroup in_group(group);
        auto first = client->get(big, {});
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(read_head_part(*first->body));
        auto second = client->get(provider.url("/media/100/s.mkv"), {});
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(drain(*second->body).body, media_bytes(0, 100));
        // Each of its own connection, closed when done.
        auto log = provider.all_requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[0].remote_port, log[1].remote_port);
        EXPECT_TRUE(testutil::eventually([&] { return provider.requests("/media/100/s.mkv")[0].done; }));
        if (c.first_survives) {
            EXPECT_FALSE(provider.requests("/media/50000000/g.mkv")[0].done);
        } else {
            EXPECT_TRUE(testutil::eventually([&] { return provider.requests("/media/50000000/g.mkv")[0].done; }));
            // Its reader learns that its connection went to the newer one.
            char byte;
            auto rest = first->body->read(std::span<char>(&byte, 1));
            ASSERT_FALSE(rest.ok());
            EXPECT_EQ(rest.error().kind, util::ErrorKind::Superseded) << rest.error().message;
        }
    }

    // Retired: open connections shut at once, whichever thread waits on
    // them, and nothing new starts.
    provider.clear_requests();
    auto group = std::make_shared<hc::ConnectionGroup>(false);
    std::optional<util::Error> waited;
    std::thread reader([&] {
        hc::InGroup in_group(group);
        auto r = client->get(provider.url("/media/300000/late.mkv?stall=1000&stallms=60000"), {});
        if (r.ok()) waited = drain(*r->body).error;
    });
    ASSERT_TRUE(testutil::eventually([&] { return provider.all_requests().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    const auto retired_at = std::chrono::steady_clock::now();
    group->retire();
    reader.join();
    // Long before the provider's minute or the read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - retired_at, 15s);
    EXPECT_TRUE(waited.has_value());
    EXPECT_TRUE(testutil::eventually([&] { return provider.all_requests()[0].done; }));
    {
        hc::InGroup in_group(group);
        EXPECT_TRUE(hc::stop_requested());
        EXPECT_FALSE(client->get(provider.url("/media/100/after.mkv"), {}).ok());
    }
    EXPECT_FALSE(hc::stop_requested());
    EXPECT_TRUE(provider.requests("/media/100/after.mkv").empty());
}

// A provider with one film, /movie/{account}/p/film.mkv (see the test
// provider's movie routes), on two ports; the account of a one-connection
// group is its server, as the helper's streams name it.
class OneConnectionClient : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(films.path / "film.mkv", std::ios::binary) << media_bytes(0, 200000);
        provider.emplace(true, std::vector<std::string>{"--media-dir", films.path.string()});
        ASSERT_TRUE(provider->ok()) << provider->error();
    }
    std::shared_ptr<hc::ConnectionGroup> group(bool second_port = false) const {
        return std::make_shared<hc::ConnectionGroup>(true, second_port ? provider->second_url("") : provider->url(""));
    }
    // The film of `account`, read whole in a group of the main port's account;
    // when its connection ended.
    std::chrono::steady_clock::time_point play_film(const std::string& account) {
        hc::InGroup in_group(group());
        auto film = client->get(provider->url("/movie/" + account + "/p/film.mkv"), {});
        EXPECT_TRUE(film.ok());
        if (film.ok()) {
            EXPECT_EQ(film->status, 200);
            EXPECT_EQ(drain(*film->body).body.size(), 200000u);
        }
        return std::chrono::steady_clock::now();
    }

    testutil::TempDir films;
    std::optional<TestProvider> provider;
    std::shared_ptr<hc::Client> client = hc::Client::create(test_config());
};

// An account that allows one connection, at providers that free its slot
// some time after a connection ended: a refusal soon after the account's
// previous connection is that slot still counted, and the request is made
// again until it is free; one that outlasts the wait is passed on, marked.
TEST_F(OneConnectionClient, RefusalsWaitForTheSlotToBeFreed) {
    struct Case {
        const char* what;
        const char* account;  // frees its slot that many ms after a connection ended
        bool grouped;
        int status;
        bool counted;
    } cases[] = {
        {"freed after 300 ms", "late300", true, 200, false},
        {"freed after 2 s", "late2000", true, 200, false},
        {"freed later than the helper waits", "late9000", true, 403, true},
        {"no group: passed on at once", "late2500", false, 403, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider->clear_requests();
        const std::string path = std::string("/movie/") + c.account + "/p/film.mkv";
        play_film(c.account);
        hc::InGroup in_group(c.grouped ? group() : nullptr);
        const auto asked = std::chrono::steady_clock::now();
        auto second = client->get(provider->url(path), {});
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(second->status, c.status);
        EXPECT_EQ(second->previous_connection_counted, c.counted);
        std::size_t refusals = 0;
        for (const auto& r : provider->requests(path)) refusals += r.status == 403;
        if (!c.grouped) {
            EXPECT_EQ(refusals, 1u);
        } else {
            EXPECT_GE(refusals, 1u) << "the provider still held the slot";
        }
        if (c.counted) {
            EXPECT_GE(std::chrono::steady_clock::now() - asked, hc::kSlotFreeWait - 1s);
        }
    }
}

// Refusals right after a film of a one-connection account ended: those that
// may be the film's connection still counted are asked again, no two
// requests closer than the pacing gate's 250 ms, until 5 s after the film's
// end, and then passed on marked; a refused request holds no slot, so a try
// after that wait is passed on at once. A refusal at another server (another
// port: another account), or one that says when to come back, is no such
// slot and is passed on at once.
TEST_F(OneConnectionClient, OnlyTheAccountsGrantedConnectionsAreWaitedFor) {
    struct Case {
        const char* what;
        bool second_port;
        const char* query;
        int status;
        bool asked_again;
    } cases[] = {
        {"a refusing film on another port", true, "?status=403", 403, false},
        {"a wrong password, or a film refused for good", false, "?status=403", 403, true},
        {"a 429 with Retry-After: 30", false, "?status=429&retryafter=30", 429, false},
        {"a 429 without Retry-After", false, "?status=429", 429, true},
        {"a 509 with Retry-After: 30", false, "?status=509&retryafter=30", 509, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider->clear_requests();
        const std::string path = "/movie/u/p/film.mkv";
        const std::string refused = (c.second_port ? provider->second_url(path) : provider->url(path)) + c.query;
        const auto ended = play_film("u");
        hc::InGroup in_group(group(c.second_port));
        auto r = client->get(refused, {});
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->previous_connection_counted, c.asked_again);
        auto log = provider->requests(path);
        ASSERT_FALSE(log.empty());
        log.erase(log.begin());  // the film
        if (!c.asked_again) {
            EXPECT_EQ(log.size(), 1u);
            EXPECT_LT(answered - ended, 2s);
            continue;
        }
        EXPECT_GE(log.size(), 3u);
        // Times of arrival: 250 ms apart at the start, less what the
        // connection of one took longer than the next's.
        for (std::size_t i = 1; i < log.size(); ++i)
            EXPECT_GE(log[i].time_ms - log[i - 1].time_ms, 200.0) << "request " << i;
        EXPECT_GE(answered - ended, hc::kSlotFreeWait - 1s);
        EXPECT_LT(answered - ended, hc::kSlotFreeWait + 2s);
        // Once the film's wait has passed, nothing is waited for.
        std::this_thread::sleep_until(ended + hc::kSlotFreeWait + 300ms);
        provider->clear_requests();
        auto again = client->get(refused, {});
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(again->status, c.status);
        EXPECT_FALSE(again->previous_connection_counted);
        EXPECT_EQ(provider->requests(path).size(), 1u);
    }
}

// A film sent on by a redirect, to the same server or another one, as
// providers send the player on to a streaming server. The redirect's own
// connection is no connection of the account: a refusal behind it on a
// fresh account is passed on at once. The film's connection at the
// streaming server is: a refusal soon after it ended is asked again, each
// repeat after a turn of the caller's pacing.
TEST_F(OneConnectionClient, ARedirectIsNoConnectionOfTheAccount) {
    struct Case {
        const char* what;
        const char* redirect;  // in front of the film's path on the main port
        bool film_before;      // the film was played through the same redirect just before
        int status;
        bool asked_again;
    } cases[] = {
        {"a redirect to the same server, refused, nothing before", "/redirect/1", false, 403, false},
        {"a redirect to another server, refused, nothing before", "/redirect-second", false, 403, false},
        {"a redirect to the same server after a film through it", "/redirect/1", true, 200, true},
        {"a redirect to another server after a film through it", "/redirect-second", true, 200, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider->clear_requests();
        // Each case an account of its own, at the helper and the provider.
        const std::string account = "late" + std::to_string(2000 + ++round);
        const std::string path = "/movie/" + account + "/p/film.mkv";
        const std::string address = provider->url(std::string(c.redirect) + path);
        auto group = std::make_shared<hc::ConnectionGroup>(true, provider->url("/") + account);
        std::atomic<int> turns{0};
        const hc::Client::Turn turn = [&] { return ++turns, true; };
        if (c.film_before) {
            hc::InGroup in_group(group);
            auto film = client->get(address, {}, turn);
            ASSERT_TRUE(film.ok()) << film.error().message;
            ASSERT_EQ(film->status, 200);
            ASSERT_EQ(drain(*film->body).body.size(), 200000u);
        }
        auto next = std::make_shared<hc::ConnectionGroup>(true, provider->url("/") + account);
        hc::InGroup in_group(next);
        const auto asked = std::chrono::steady_clock::now();
        // Nothing before: the provider refuses the film itself.
        auto r = client->get(address + (c.film_before ? "" : "?status=403"), {}, turn);
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_FALSE(r->previous_connection_counted);
        auto log = provider->requests(path);
        if (c.film_before) log.erase(log.begin());
        std::size_t refusals = 0;
        for (const auto& e : log) refusals += e.status == 403;
        EXPECT_EQ(log.back().local_port, c.redirect == std::string("/redirect/1") ? provider->port() : provider->second_port());
        if (!c.asked_again) {
            EXPECT_EQ(log.size(), 1u);
            EXPECT_EQ(turns, 0);
            EXPECT_LT(answered - asked, 2s) << "waited for a connection that never was";
            continue;
        }
        EXPECT_GE(refusals, 1u) << "the provider still held the slot";
        EXPECT_EQ(log.size(), refusals + 1);
        // The first request was the caller's turn; each repeat took one.
        EXPECT_EQ(turns, static_cast<int>(log.size()) - 1);
        // Through the redirect each time.
        EXPECT_EQ(provider->requests(c.redirect == std::string("/redirect/1") ? "/redirect/1" + path : "/redirect-second" + path).size(),
                  log.size() + 1);
    }
}

// The redirect of a one-connection read leads to a server where the client
// has an idle connection of an earlier request outside any group: the read
// opens one of its own all the same, so that the group's reset reaches it.
TEST_F(OneConnectionClient, ARedirectedReadHasAConnectionOfItsGroup) {
    hc::Config config = test_config();
    config.read_timeout = std::chrono::seconds(30);
    auto c = hc::Client::create(config);
    auto warm = c->get(provider->second_url("/media/10/warm.txt"), {});
    ASSERT_TRUE(warm.ok()) << warm.error().message;
    EXPECT_EQ(drain(*warm->body).body, media_bytes(0, 10));
    auto g = group();
    std::optional<util::Error> ended;
    std::thread reader([&] {
        hc::InGroup in_group(g);
        auto r = c->get(provider->url("/redirect-second/movie/u/p/film.mkv?stall=1000&stallms=60000"), {});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        ended = drain(*r->body).error;
    });
    ASSERT_TRUE(testutil::eventually([&] { return provider->requests("/movie/u/p/film.mkv").size() == 1; }));
    std::this_thread::sleep_for(200ms);
    const auto retired_at = std::chrono::steady_clock::now();
    g->retire();
    reader.join();
    // Long before the provider's minute or the read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - retired_at, 15s);
    EXPECT_TRUE(ended.has_value());
    const auto warm_log = provider->requests("/media/10/warm.txt");
    const auto film_log = provider->requests("/movie/u/p/film.mkv");
    ASSERT_EQ(warm_log.size(), 1u);
    ASSERT_EQ(film_log.size(), 1u);
    EXPECT_EQ(film_log[0].local_port, provider->second_port());
    EXPECT_NE(film_log[0].remote_port, warm_log[0].remote_port) << "the film went on the earlier request's connection";
}

// A read of a one-connection account that the client ends before any
// answer came, whatever the reason, may hold the account's slot at the
// provider as much as one shut for a newer connection: a refusal of the
// account's next film soon after is asked again until the slot is free.
TEST_F(OneConnectionClient, AReadEndedBeforeItsAnswerCountsAsTheAccountsConnection) {
    struct Case {
        const char* what;
        bool page_left;  // else: the read limit (1 s) passed
    } cases[] = {
        {"nobody waits for it any more", true},
        {"no answer within the read limit", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider->clear_requests();
        // Each case an account of its own; the provider frees a slot 2 s after a close.
        const std::string account = "late" + std::to_string(2000 + ++round);
        const std::string path = "/movie/" + account + "/p/film.mkv";
        const std::string helper_account = provider->url("/") + account;
        std::atomic<bool> left{false};
        std::thread first([&] {
            hc::InGroup in_group(std::make_shared<hc::ConnectionGroup>(true, helper_account));
            hc::StopWhen stop([&] { return left.load(); });
            auto r = client->get(provider->url(path + "?delay=60000"), {});
            EXPECT_FALSE(r.ok());
        });
        ASSERT_TRUE(testutil::eventually([&] { return provider->requests(path).size() == 1; }));
        if (c.page_left) left = true;
        first.join();
        ASSERT_TRUE(testutil::eventually([&] { return provider->requests(path)[0].done; }));
        std::this_thread::sleep_for(500ms);
        hc::InGroup in_group(std::make_shared<hc::ConnectionGroup>(true, helper_account));
        auto r = client->get(provider->url(path), {});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(drain(*r->body).body.size(), 200000u);
        std::size_t refusals = 0;
        for (const auto& e : provider->requests(path)) refusals += e.status == 403;
        EXPECT_GE(refusals, 1u) << "the provider still held the slot";
    }
}

// A server that answers one request with an endless body and writes until
// its socket takes no more, then waits (up to 10 s) to be able to write
// again: a provider blocked in a write. What it saw: the socket's error
// (ECONNRESET for a reset), or 0 when the wait ran out.
class BlockedWriter {
public:
    BlockedWriter() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BlockedWriter() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    bool blocked() const { return blocked_; }
    // Waits for the server's end; what it saw.
    int outcome() {
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    void serve() {
        pollfd l{listener_, POLLIN, 0};
        if (::poll(&l, 1, 10000) != 1) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string body(65536, 'x');
        for (auto quiet_since = std::chrono::steady_clock::now();;) {
            const ssize_t n = ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
            if (n > 0) {
                quiet_since = std::chrono::steady_clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN) break;
            // Full for a while: the reader has stopped taking.
            if (std::chrono::steady_clock::now() - quiet_since > 300ms) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        blocked_ = true;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10000) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error == 0 && ::send(fd, body.data(), body.size(), MSG_NOSIGNAL) < 0) error = errno;
            seen_ = error;
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> blocked_{false};
    std::atomic<int> seen_{0};
};

// A connection of a one-connection group that is shut, for a newer one of
// the group or because the group is retired, ends with a reset, which a
// provider blocked in a write to it sees at once (a clean close it would see
// only once its write went through).
TEST_F(HttpClient, OneConnectionGroupsResetTheConnectionsTheyShut) {
    hc::Config config = test_config();
    config.read_timeout = std::chrono::seconds(30);
    auto client = hc::Client::create(config);
    for (const bool retire : {false, true}) {
        SCOPED_TRACE(retire ? "the group retired" : "a newer connection of the group");
        BlockedWriter writer;
        ASSERT_NE(writer.port(), 0);
        auto group = std::make_shared<hc::ConnectionGroup>(true, "http://127.0.0.1:" + std::to_string(writer.port()));
        hc::InGroup in_group(group);
        auto first = client->get("http://127.0.0.1:" + std::to_string(writer.port()) + "/film.mkv", {});
        ASSERT_TRUE(first.ok()) << first.error().message;
        char some[1000];
        ASSERT_TRUE(first->body->read(some).ok());
        ASSERT_TRUE(testutil::eventually([&] { return writer.blocked(); }, 10s));
        if (retire) {
            group->retire();
        } else {
            auto second = client->get(provider.url("/media/100/s.mkv"), {});
            ASSERT_TRUE(second.ok()) << second.error().message;
            EXPECT_EQ(drain(*second->body).body, media_bytes(0, 100));
        }
        EXPECT_EQ(writer.outcome(), ECONNRESET);
        auto rest = drain(*first->body);
        ASSERT_TRUE(rest.error.has_value());
        if (!retire) {
            EXPECT_EQ(rest.error->kind, util::ErrorKind::Superseded) << rest.error->message;
        }
    }
}

TEST_F(HttpClient, FaultsLeakNoThreadOrDescriptor) {
    // Warm up what the process starts once (libcurl's global state, the provider log reader).
    (void)provider.requests("/none");
    {
        auto warm = hc::Client::create(test_config());
        auto r = warm->get(provider.url("/media/10/a.mkv"), {});
        ASSERT_TRUE(r.ok());
        (void)drain(*r->body);
    }
    const int threads = testutil::thread_count();
    const int fds = testutil::open_fd_count();
    {
        auto c = hc::Client::create(test_config());
        for (std::string path : {"/media/1000000/a.mkv?stall=1000&stallms=3000", "/media/1000000/a.mkv?reset=1000",
                                 "/media/1000000/a.mkv?short=1000", "/media/100000/a.mkv?corruptgzip=1",
                                 "/redirect/6/media/10/a.mkv", "/media/10/a.mkv?delay=3000", "/status/500"}) {
            auto r = c->get(provider.url(path), {});
            if (r.ok()) (void)drain(*r->body);
        }
        (void)c->get("http://127.0.0.1:" + std::to_string(testutil::unused_loopback_port()) + "/x", {});
        // An answer dropped half read, with its transfer paused.
        auto big = c->get(provider.url("/media/100000000/a.mkv"), {});
        ASSERT_TRUE(big.ok());
        char b[100];
        ASSERT_TRUE(big->body->read(b).ok());
        big = util::Error("dropped");
        // Still usable afterwards.
        auto after = c->get(provider.url("/media/10/a.mkv"), {});
        ASSERT_TRUE(after.ok());
        EXPECT_EQ(drain(*after->body).body, media_bytes(0, 10));
    }
    EXPECT_TRUE(testutil::eventually([&] { return testutil::thread_count() == threads; })) << testutil::thread_count();
    EXPECT_TRUE(testutil::eventually([&] { return testutil::open_fd_count() == fds; })) << testutil::open_fd_count();
}

}  // namespace
