/*
 * Fetches provider addresses over one shared HTTP client, paces each request through the gate and
 * reports failing statuses to it, and remembers where addresses were redirected so later requests
 * go straight to the final address. fetch_upstream_in consults the redirect cache, tries the
 * cached target through gated_get, and on failure drops the entry and falls back to the address
 * itself; a successful answer with a different final URL is stored with its time. The cache is a
 * Guarded map, and a marked lock makes lookups miss and writes be skipped. The range helpers check
 * that a 206 begins where the Range asked and tells the expected length, which LazyRangeReader
 * applies at its first read.
 */
#include "server/upstream.hpp"

#include "gate.hpp"

#include <algorithm>

#include "util/number.hpp"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Entries are used while their age in whole seconds is at most this.
constexpr long kRedirectMaxAge = 299;

// Only A to Z are lowered, independent of locale; every other byte, non-ASCII included, passes
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

long age_seconds(Clock::time_point stored, Clock::time_point now) {
    // duration_cast truncates toward zero, so an entry stored 299.9 s ago has age 299 and is still
    // used, while at 300.0 s it is 300 and expires.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - stored).count());
}

std::vector<std::pair<std::string, std::string>> range_header(const std::optional<std::string>& range) {
    // No Range gives no header at all, rather than a Range header with an empty value.
    if (!range) return {};
    return {{"Range", *range}};
}

// A 429 or 509 with a Retry-After of some value, as the provider client
// reads one: an answer it passes on at once.
bool says_when_to_come_back(const UpstreamResponse& r) {
    if (r.status != 429 && r.status != 509) return false;
    const auto after = r.header("Retry-After");
    // A Retry-After made only of spaces, tabs or line breaks does not count; any other character
    // does.
    return after && after->find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace

std::optional<std::string> UpstreamResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // The length test comes first, so std::equal never reads past the end of `name`; the first
        // match in received order wins.
        if (k.size() != name.size()) continue;
        if (std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
            return v;
    }
    return std::nullopt;
}

std::shared_ptr<platform::http_client::Client> provider_agent() {
    // A function-local static is created once, thread-safely, at the first call; every later
    // caller shares that client.
    static const auto client = platform::http_client::Client::create(platform::http_client::Config{
        .connect_timeout = std::chrono::seconds(10),
        .read_timeout = std::chrono::seconds(30),
        .max_redirects = 5,
        .user_agent = std::string("Quorvellan/0.1"),
        .accept_gzip = true,
    });
    return client;
}

std::shared_ptr<platform::http_client::Client> dev_agent() {
    // Created once like provider_agent; with no redirects followed, a 3xx comes back to the caller
    // as the answer.
    static const auto client = platform::http_client::Client::create(platform::http_client::Config{
        .connect_timeout = std::chrono::seconds(5),
        .read_timeout = std::chrono::seconds(30),
        .max_redirects = 0,
        .user_agent = std::nullopt,
        .accept_gzip = true,
    });
    return client;
}

RedirectCache& redirect_cache() {
    // Never destroyed: detached request threads may still fetch while the process exits.
    static auto* cache = new RedirectCache();
    return *cache;
}

std::optional<std::string> redirect_lookup_in(RedirectCache& cache, const std::string& address, Clock::time_point now) {
    auto l = cache.lock();
    // A marked map may be half-updated, so it is treated as empty. An expired entry is not removed
    // here; fetch_upstream_in prunes those when it stores.
    if (l.marked()) return std::nullopt;
    auto it = l->find(address);
    if (it == l->end() || age_seconds(it->second.stored, now) > kRedirectMaxAge) return std::nullopt;
    return it->second.final_url;
}

std::optional<std::string> redirect_lookup(const std::string& address) {
    return redirect_lookup_in(redirect_cache(), address, Clock::now());
}

FetchResult gated_get(const std::string& address, const std::optional<std::string>& range, const std::string& target) {
    // A request whose page has left starts nothing, and takes no turn (one
    // reserved while it waited is given back).
    const auto stop = [] { return platform::http_client::stop_requested(); };
    // Ungated addresses pass at once; gated ones wait, and `stop` lets the wait give up when the
    // page has left.
    const auto turn = [&] { return !gate::is_gated(address) || gate::wait_for_turn(address, stop); };
    if (stop() || !turn())
        return FetchError{FetchError::Kind::Transport, 0, nullptr, address + ": given up, nobody waits for it any more"};
    // A refusal asked again while the provider still counts the account's
    // previous connection: each request takes its own turn.
    auto r = provider_agent()->get(target, range_header(range), turn);
    // Transport failures carry status 0 and no response, only the client's message.
    if (!r.ok()) return FetchError{FetchError::Kind::Transport, 0, nullptr, r.error().message};

    auto& resp = r.value();
    UpstreamResponse up;
    up.status = resp.status;
    up.headers = std::move(resp.headers);
    up.final_url = std::move(resp.final_url);
    up.body = std::move(resp.body);
    // Anything below 400, including a 3xx the client did not follow, is an answer; only 400 and
    // above become Status errors and are reported to the gate.
    if (up.status < 400) return up;

    gate::note_provider_status(address, up.status);
    std::string text = up.final_url + ": status code " + std::to_string(up.status);
    if (resp.redirected) text += " (redirected from " + target + ")";
    if (resp.previous_connection_counted) text += " (" + std::string(kPreviousConnectionNote) + ")";
    // With final address F, requested target T and a 429 with Retry-After, the text reads "F:
    // status code 429 (redirected from T) (the provider says when to come back)".
    if (says_when_to_come_back(up)) text += " (" + std::string(kComeBackLaterNote) + ")";
    // The status is copied first because argument evaluation order is unspecified, and `up` is
    // moved in the same call.
    auto status = up.status;
    return FetchError{FetchError::Kind::Status, status, std::make_shared<UpstreamResponse>(std::move(up)), std::move(text)};
}

FetchResult fetch_upstream_in(RedirectCache& cache, const std::function<Clock::time_point()>& now,
                              const std::string& address, const std::optional<std::string>& range) {
    if (auto cached = redirect_lookup_in(cache, address, now())) {
        // The cached target is requested, but gating and status reports still go by the original
        // address.
        auto r = gated_get(address, range, *cached);
        if (r.ok()) return r;
        auto l = cache.lock();
        // Any failure through a cached target drops the entry and retries the original address, so
        // a stale redirect costs one extra request.
        if (!l.marked()) l->erase(address);
    }
    auto r = gated_get(address, range, address);
    // Only successes whose final URL differs from the address are stored; an address answered in
    // place leaves nothing to remember.
    if (r.ok() && r.response().final_url != address) {
        auto t = now();
        auto l = cache.lock();
        if (!l.marked()) {
            // Pruning expired entries at each store keeps the map to addresses redirected within
            // the last 299 s; the new entry then replaces any older one.
            std::erase_if(*l, [&](const auto& e) { return age_seconds(e.second.stored, t) > kRedirectMaxAge; });
            (*l)[address] = RedirectEntry{r.response().final_url, t};
        }
    }
    return r;
}

FetchResult fetch_upstream(const std::string& address, const std::optional<std::string>& range) {
    return fetch_upstream_in(redirect_cache(), [] { return Clock::now(); }, address, range);
}

std::optional<std::uint64_t> range_first_byte(std::string_view range) {
    constexpr std::string_view kUnit = "bytes=";
    if (!range.starts_with(kUnit)) return std::nullopt;
    range.remove_prefix(kUnit.size());
    // "bytes=500-999" and "bytes=500-" give 500; a suffix range "bytes=-500" leaves an empty
    // number and gives none.
    return util::parse_unsigned(range.substr(0, range.find('-')));
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
    auto slash = value.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // "bytes 0-99/1000" gives 1000; a length of "*" or no slash gives none.
    return util::parse_unsigned(value.substr(slash + 1));
}

std::optional<std::uint64_t> answer_first_byte(const UpstreamResponse& answer) {
    // A 200 is the whole file, so it begins at byte 0; a 206 with Content-Range "bytes
    // 500-999/1000" begins at 500.
    if (answer.status == 200) return 0;
    if (answer.status != 206) return std::nullopt;
    auto value = answer.header("Content-Range");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    constexpr std::string_view kUnit = "bytes ";
    if (!v.starts_with(kUnit)) return std::nullopt;
    v.remove_prefix(kUnit.size());
    return util::parse_unsigned(v.substr(0, v.find('-')));
}

std::optional<std::string> range_answer_fault(const UpstreamResponse& answer, std::uint64_t first,
                                              std::optional<std::uint64_t> total) {
    // Checked in order: status, start byte, then length; the first fault found is the one
    // reported.
    if (answer.status != 206)
        return "the provider answered " + std::to_string(answer.status) + " to a range request";
    const auto begins = answer_first_byte(answer);
    const std::string asked = "the provider's answer to a range from byte " + std::to_string(first);
    if (!begins) return asked + " did not say where it begins";
    if (*begins != first) return asked + " began at byte " + std::to_string(*begins);
    if (total) {
        // "*" (a length the provider does not tell) leaves nothing to compare.
        const auto told = content_range_total(answer.header("Content-Range").value_or(""));
        if (told && *told != *total)
            return asked + " told a length of " + std::to_string(*told) + " bytes for a film of " +
                   std::to_string(*total);
    }
    return std::nullopt;
}

LazyRangeReader::LazyRangeReader(std::string address, std::string range, std::optional<std::uint64_t> total)
    : address_(std::move(address)), range_(std::move(range)), total_(total) {}

util::Result<std::size_t> LazyRangeReader::read(std::span<char> out) {
    // inner_ stays null until a fetch succeeds, so a failed first read fetches again at the next
    // read.
    if (!inner_) {
        auto r = fetch_upstream(address_, range_);
        if (!r.ok()) return util::Error(util::ErrorKind::Other, r.error().text);
        if (r.response().status != 206)
            return util::Error(util::ErrorKind::Other, "status " + std::to_string(r.response().status));
        // Bytes from elsewhere in the film (or from another film) are no
        // part of this range: a failed read, never the bytes asked for.
        if (const auto first = range_first_byte(range_))
            if (auto fault = range_answer_fault(r.response(), *first, total_))
                return util::Error(util::ErrorKind::Other, *fault);
        inner_ = std::move(r.response().body);
        if (!inner_) return util::Error(util::ErrorKind::Other, address_ + ": no body");
    }
    // After the first read every call goes straight to the response body.
    return inner_->read(out);
}

}  // namespace server
