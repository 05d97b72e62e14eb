// Seeking into a long film with the built-in converter, through the helper's
// real pacing gate and the test provider: six seeks within one minute into
// the 2-hour Matroska film without Cues, side by side with the same film
// carrying Cues. For each seek: the time from the request to the first
// movie fragment, and the provider requests it started. A seek reads its
// answer up to the first fragment and then leaves, as the page does when
// the user seeks again. Prints figures; not a test.
//
//   bench_seek        (makes the films on first use: a few minutes)
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "context.hpp"
#include "films.hpp"
#include "loopback.hpp"
#include "platform/url.hpp"
#include "server/helper.hpp"
#include "stream_watch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string form(const std::string& text) {
    std::string out;
    platform::url::form_encode_append(out, text);
    return out;
}

// A plain GET of the test provider's own routes; the body.
std::string provider_get(std::uint16_t port, const std::string& target) {
    int fd = bench::connect_loopback(port);
    if (fd < 0) return {};
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto end = data.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : data.substr(end + 4);
}

// Milliseconds from the request to the first movie fragment of the answer;
// negative when none came.
double first_fragment(std::uint16_t port, const std::string& host, const std::string& target) {
    const auto t0 = Clock::now();
    int fd = bench::connect_loopback(port);
    if (fd < 0) return -1;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    std::string head;
    bool in_body = false;
    bench::Dechunk dechunk;
    bench::BoxWatch watch;
    double at = -1;
    auto body = [&](const char* p, std::size_t k) {
        watch.feed(p, k);
        if (watch.moof_seen && at < 0) at = ms_since(t0);
    };
    std::vector<char> buf(1 << 16);
    for (ssize_t n; at < 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        if (!in_body) {
            head.append(buf.data(), static_cast<std::size_t>(n));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (head.compare(9, 3, "200") != 0) {
                std::fprintf(stderr, "convert answered %s\n", head.substr(0, head.find('\r')).c_str());
                break;
            }
            in_body = true;
            std::string rest = head.substr(end + 4);
            dechunk.feed(rest.data(), rest.size(), body);
        } else {
            dechunk.feed(buf.data(), static_cast<std::size_t>(n), body);
        }
    }
    ::close(fd);
    return at;
}

}  // namespace

int main() {
    ::setenv("BRELLOWIND_CONVERT", "1", 1);
    const std::vector<std::string> names = {"convert-2h-nocues.mkv", "convert-2h.mkv"};
    if (auto made = films::ensure(names); !made.empty()) {
        std::fprintf(stderr, "%s\n", made.c_str());
        return 1;
    }
    films::Provider provider;
    if (provider.port == 0) {
        std::fprintf(stderr, "the test provider did not start\n");
        return 1;
    }
    auto state = std::make_shared<platform::shell::AppState>();
    state->context = std::make_shared<const AppContext>(generated_context());
    auto started = server::start_helper_server_on(platform::shell::AppHandle(state), 0);
    if (!started.ok()) {
        std::fprintf(stderr, "helper: %s\n", started.error().message.c_str());
        return 1;
    }
    const std::uint16_t port = *started;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string remux = server::token_route(server::current_proxy_prefix(), "/remux/");

    const std::vector<double> seeks = {600, 3000, 1500, 5400, 4200, 6900};
    struct Figures {
        std::vector<double> ms;
        std::vector<std::size_t> starts;
        double span_s = 0;
    };
    std::vector<Figures> figures;
    for (const auto& film : names) {
        // A fresh gate window for each film, so that neither pays for the other.
        bench::wait_for_gate_room(30);
        const std::string path = "/movie/u/p/" + film;
        Figures f;
        const auto t0 = Clock::now();
        for (double t : seeks) {
            (void)provider_get(provider.port, "/__requests/clear");
            f.ms.push_back(first_fragment(port, host,
                                          remux + "?url=" + form(provider.movie(film)) + "&t=" + std::to_string(t)));
            // The answer was left at its first fragment; let its connection go.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto list = boost::json::parse(provider_get(provider.port, "/__requests?path=" + form(path)));
            f.starts.push_back(list.is_array() ? list.as_array().size() : 0);
        }
        f.span_s = ms_since(t0) / 1000;
        figures.push_back(std::move(f));
    }

    std::printf("six seeks within one minute into a 2-hour Matroska film (first fragment, provider request starts)\n");
    std::printf("%8s  %24s  %24s\n", "t (s)", "without Cues", "with Cues");
    for (std::size_t i = 0; i < seeks.size(); ++i) {
        std::printf("%8.0f  %12.0f ms %4zu st.  %12.0f ms %4zu st.\n", seeks[i], figures[0].ms[i],
                    figures[0].starts[i], figures[1].ms[i], figures[1].starts[i]);
    }
    for (int k = 0; k < 2; ++k) {
        double worst = 0;
        std::size_t most = 0;
        for (std::size_t i = 0; i < seeks.size(); ++i) {
            worst = std::max(worst, figures[k].ms[i]);
            if (i) most = std::max(most, figures[k].starts[i]);
        }
        std::printf("%s: six seeks in %.1f s; slowest first fragment %.0f ms (goal 2000); most starts per seek after "
                    "the first %zu (goal 4)\n",
                    k == 0 ? "without Cues" : "with Cues", figures[k].span_s, worst, most);
    }
    return 0;
}
