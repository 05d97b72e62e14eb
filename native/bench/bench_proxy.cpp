// Stream proxy figures, each against a reference measured in the same run:
//  - throughput of a 1 GB film through /proxy/ against the same download
//    straight from the test provider, as a ratio (target: 0.8 or more);
//  - time to the first byte of a range of a warmed film (from memory)
//    against the same range of a film that was not warmed.
// Prints figures; not a test.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "ends.hpp"
#include "platform/shell.hpp"
#include "platform/url.hpp"
#include "provider.hpp"
#include "server/helper.hpp"
#include "testutil.hpp"

namespace {

// The film size is written into the provider path, and every full download must deliver exactly
// this many bytes.
constexpr std::uint64_t kFilmBytes = 1'000'000'000;

// Times are curl's, in seconds from the start of the transfer. status is the HTTP code, which
// stays 0 when no answer arrived.
struct Transfer {
    bool ok = false;
    long status = 0;
    std::uint64_t bytes = 0;
    double first_byte_s = 0;
    double total_s = 0;
};

// curl write callback that only counts bytes into the uint64 passed as WRITEDATA. Returning size *
// n tells curl that everything was taken; any other value would abort the transfer.
std::size_t count_body(char*, std::size_t size, std::size_t n, void* user) {
    *static_cast<std::uint64_t*>(user) += size * n;
    return size * n;
}

// range, when given, is the bytes= value of a Range header, for example "bytes=1000000-1065535".
Transfer download(const std::string& url, const char* range = nullptr) {
    Transfer t;
    CURL* h = curl_easy_init();
    if (!h) return t;
    curl_slist* headers = nullptr;
    std::string range_line;
    if (range) {
        range_line = std::string("Range: ") + range;
        headers = curl_slist_append(headers, range_line.c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &count_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.bytes);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Each transfer opens its own connection and closes it afterwards, so no measurement benefits
    // from an earlier connection.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // An empty proxy string turns off proxy use, including proxies named in the environment, so
    // loopback requests go straight to their target.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // A 512 KiB receive buffer means fewer, larger callbacks on the 1 GB downloads.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    // ok is true only for CURLE_OK. Status and times are still read afterwards, so a failed
    // transfer reports whatever curl recorded.
    t.ok = curl_easy_perform(h) == CURLE_OK;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME, &t.first_byte_s);
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &t.total_s);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return t;
}

// Takes the upper middle value when the count is even, and returns 0 for no values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string encoded(const std::string& text) {
    std::string out;
    platform::url::form_encode_append(out, text);
    return out;
}

}  // namespace

int main() {
    testutil::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
    testutil::TestProvider provider;
    if (!provider.ok()) {
        std::fprintf(stderr, "test provider: %s\n", provider.error().c_str());
        return 1;
    }
    auto state = std::make_shared<platform::shell::AppState>();
    state->context = std::make_shared<const AppContext>(generated_context());
    auto port = server::start_helper_server_on(platform::shell::AppHandle(state), 0);
    if (!port.ok()) {
        std::fprintf(stderr, "helper: %s\n", port.error().message.c_str());
        return 1;
    }
    // Everything up to ?url=. The target address is appended after form encoding.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(*port) + server::current_proxy_prefix() + "?url=";

    // Throughput: direct and proxied downloads alternate, best of five each.
    const std::string film = provider.url("/movie/bench/bench/" + std::to_string(kFilmBytes) + ".mkv");
    std::vector<double> direct, proxied;
    // Direct and proxied downloads alternate within each round, so any drift in the machine's
    // speed affects both series. The best result of each series is the maximum.
    for (int round = 0; round < 5; ++round) {
        auto d = download(film);
        auto p = download(proxy + encoded(film));
        // Any failed or short download stops the benchmark, so the ratio is only ever computed
        // from complete transfers.
        if (!d.ok || !p.ok || d.bytes != kFilmBytes || p.bytes != kFilmBytes) {
            std::fprintf(stderr, "download failed: direct %llu bytes, proxied %llu bytes\n",
                         static_cast<unsigned long long>(d.bytes), static_cast<unsigned long long>(p.bytes));
            return 1;
        }
        // Decimal MB/s. For example, 1e9 bytes in 2.5 s gives 400 MB/s.
        direct.push_back(static_cast<double>(kFilmBytes) / d.total_s / 1e6);
        proxied.push_back(static_cast<double>(kFilmBytes) / p.total_s / 1e6);
    }
    double best_direct = *std::max_element(direct.begin(), direct.end());
    double best_proxied = *std::max_element(proxied.begin(), proxied.end());
    std::printf("1 GB film, direct from the provider: %.0f MB/s (best of 5)\n", best_direct);
    std::printf("1 GB film, through /proxy/:          %.0f MB/s (best of 5)\n", best_proxied);
    std::printf("throughput ratio proxy/direct:       %.2f (target 0.80 or more)\n", best_proxied / best_direct);

    // Time to the first byte of a range inside the head, from memory and not.
    const std::string warm_film = provider.url("/movie/bench/bench/2000000000.mkv");
    // A different size in the path gives a different address, which is never warmed.
    const std::string cold_film = provider.url("/movie/bench/bench/2000000001.mkv");
    // The warming result is checked, and the benchmark stops if the ends have not arrived within
    // 30 s.
    ends::warm_ends(warm_film);
    if (!ends::wait_for_ends(warm_film, std::chrono::seconds(30))) {
        std::fprintf(stderr, "warming failed\n");
        return 1;
    }
    std::vector<double> warm, cold;
    // Nine rounds, so the median is the fifth value after sorting.
    for (int round = 0; round < 9; ++round) {
        // Stream requests are paced 250 ms apart; stay clear of the pacing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The range is inclusive: 1065535 − 1000000 + 1 = 65536 bytes, which is 64 KiB.
        auto w = download(proxy + encoded(warm_film), "bytes=1000000-1065535");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto c = download(proxy + encoded(cold_film), "bytes=1000000-1065535");
        // Both answers must be 206 Partial Content. A 200 would mean the range was not honoured.
        if (!w.ok || !c.ok || w.status != 206 || c.status != 206) {
            std::fprintf(stderr, "range request failed: %ld %ld\n", w.status, c.status);
            return 1;
        }
        // curl's time to the first byte, converted from seconds to milliseconds.
        warm.push_back(w.first_byte_s * 1000);
        cold.push_back(c.first_byte_s * 1000);
    }
    double mw = median(warm), mc = median(cold);
    std::printf("first byte of a 64 KiB range, warmed:   %.3f ms (median of 9)\n", mw);
    std::printf("first byte of a 64 KiB range, unwarmed: %.3f ms (median of 9)\n", mc);
    // Prints 0 instead of dividing when the unwarmed median is not positive.
    std::printf("first-byte ratio warmed/unwarmed:       %.2f\n", mc > 0 ? mw / mc : 0.0);
    return 0;
}
