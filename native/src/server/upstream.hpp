// Fetching provider addresses: the shared clients, the redirect cache, and
// the one fetch operation that every provider request goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "util/guarded.hpp"
#include "util/reader.hpp"
#include "util/result.hpp"

namespace server {

struct UpstreamResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string final_url;  // where the client ended up after redirects
    std::unique_ptr<util::ByteReader> body;  // read once; gzip already decoded

    // First value of a header, name compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// Added to a status failure's text when the refusal kept coming while the
// provider still counted the previous connection of a one-connection account.
inline constexpr std::string_view kPreviousConnectionNote = "the provider still counts the previous connection";
// Added to the text of a 429 or 509 that says when to come back
// (Retry-After): the provider is too busy for now, and asking again soon
// only keeps the viewer waiting for the same answer.
inline constexpr std::string_view kComeBackLaterNote = "the provider says when to come back";

struct FetchError {
    enum class Kind { Status, Transport };
    Kind kind = Kind::Transport;
    std::uint16_t status = 0;                     // Status only
    std::shared_ptr<UpstreamResponse> response;  // Status only: the whole answer
    // Status: "{final}: status code {n}" + " (redirected from {address})" when redirected,
    // + " ({kPreviousConnectionNote})" when that was the reason,
    // + " ({kComeBackLaterNote})" for a 429 or 509 with Retry-After.
    // Transport: begins with the address and says what failed.
    std::string text;
};

// An answer (status below 400 in practice) or a failure.
class FetchResult {
public:
    FetchResult(UpstreamResponse r) : response_(std::move(r)) {}  // NOLINT
    FetchResult(FetchError e) : error_(std::move(e)) {}           // NOLINT
    bool ok() const { return response_.has_value(); }
    UpstreamResponse& response() { return *response_; }
    FetchError& error() { return *error_; }

private:
    std::optional<UpstreamResponse> response_;
    std::optional<FetchError> error_;
};

// The provider client: connect 10 s, read 30 s between pieces of data,
// at most 5 redirects, "Quorvellan/0.1", gzip announced and decoded.
std::shared_ptr<platform::http_client::Client> provider_agent();
// The development client: connect 5 s, read 30 s, no redirects followed.
std::shared_ptr<platform::http_client::Client> dev_agent();

// GET of a provider address with an optional Range value, paced for
// stream addresses, through the redirect cache.
FetchResult fetch_upstream(const std::string& address, const std::optional<std::string>& range);

// The cached final address of `address` while the entry is 299 s old or less.
std::optional<std::string> redirect_lookup(const std::string& address);

// Where addresses were redirected to: requested address (as the caller gave
// it) -> final address and when it was stored.
struct RedirectEntry {
    std::string final_url;
    std::chrono::steady_clock::time_point stored;
};
using RedirectCache = util::Guarded<std::unordered_map<std::string, RedirectEntry>>;

// The process-wide cache that fetch_upstream and redirect_lookup use.
RedirectCache& redirect_cache();

// The same operations on a given cache and clock (tests move time).
std::optional<std::string> redirect_lookup_in(RedirectCache& cache, const std::string& address,
                                              std::chrono::steady_clock::time_point now);
FetchResult fetch_upstream_in(RedirectCache& cache, const std::function<std::chrono::steady_clock::time_point()>& now,
                              const std::string& address, const std::optional<std::string>& range);

// One paced GET: gating and status reports by `address`, the request to `target`.
FetchResult gated_get(const std::string& address, const std::optional<std::string>& range, const std::string& target);

// Where a Range value "bytes=N-..." starts; none for any other value.
std::optional<std::uint64_t> range_first_byte(std::string_view range);

// The number after the last "/" of a Content-Range value, when it is one.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// Where a provider's answer begins in the file: a 206 where its
// Content-Range says, a 200 at the start; none when that is not known.
std::optional<std::uint64_t> answer_first_byte(const UpstreamResponse& answer);

// Why `answer` is not the bytes of a range asked from byte `first` of a file
// of `total` bytes (when known): not a 206, or a Content-Range that starts
// elsewhere or tells another length. None when it is.
std::optional<std::string> range_answer_fault(const UpstreamResponse& answer, std::uint64_t first,
                                              std::optional<std::uint64_t> total);

// Reads one Range of an address; fetches at the first read and requires a
// 206 that starts where the range does (and, when `total` is given, tells
// that length), as range_answer_fault judges.
class LazyRangeReader final : public util::ByteReader {
public:
    LazyRangeReader(std::string address, std::string range, std::optional<std::uint64_t> total = std::nullopt);
    util::Result<std::size_t> read(std::span<char> out) override;

private:
    std::string address_;
    std::string range_;
    std::optional<std::uint64_t> total_;
    std::unique_ptr<util::ByteReader> inner_;
};

}  // namespace server
