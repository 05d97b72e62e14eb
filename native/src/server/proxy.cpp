#include "server/proxy.hpp"

#include <cstdio>
#include <functional>
#include <vector>

#include "ends.hpp"
#include "platform/url_resolve.hpp"
#include "server/handlers.hpp"
#include "server/helper.hpp"
#include "server/log.hpp"
#include "convert/parked.hpp"
#include "server/query.hpp"
#include "server/streams.hpp"
#include "server/upstream.hpp"
#include "util/number.hpp"
#include "util/utf8.hpp"

namespace server {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

// Copying in large pieces keeps the proxy close to a direct download.
constexpr std::size_t kCopyPiece = 256 * 1024;

const http::Headers& fixed_headers() {
    static const http::Headers h = {
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", "sandbox; default-src 'none'"},
        {"X-Content-Type-Options", "nosniff"},
    };
    return h;
}

constexpr const char* kCopiedHeaders[] = {"Content-Type", "Content-Range", "Accept-Ranges", "Last-Modified"};

std::string_view trim_unicode(std::string_view s) {
    std::size_t first = std::string_view::npos, last_end = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto d = util::decode_utf8_at(s, i);
        if (!d.ok || !util::is_white_space(d.cp)) {
            if (first == std::string_view::npos) first = i;
            last_end = i + d.len;
        }
        i += d.len;
    }
    if (first == std::string_view::npos) return {};
    return s.substr(first, last_end - first);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_stream_address(std::string_view address) {
    for (auto marker : {"/live/", "/movie/", "/series/", "/timeshift/"})
        if (address.find(marker) != std::string_view::npos) return true;
    return false;
}

bool is_media(std::string_view ct, std::string_view path) {
    if (ct.starts_with("video/") || ct.find("octet-stream") != std::string_view::npos) return true;
    for (auto ext : {".mp4", ".mkv", ".avi", ".mov", ".m4v", ".ts"})
        if (path.ends_with(ext)) return true;
    return false;
}

using ReadFailed = std::function<void(const util::Error&)>;
// A read that failed once `passed` bytes of the answer's body had gone out.
using BodyBroken = std::function<void(const util::Error&, std::uint64_t passed)>;
// What a body's copying tells the conversion it is read for: each time more
// of it has gone out (`passed` bytes in all), and a read that broke.
struct BodyWatch {
    std::function<void(std::uint64_t passed)> went_out;
    BodyBroken broken;
};

// Sends `body` as the answer's body. A failed read cuts the answer short
// (the client must not take a broken body for a whole one) and is told to
// `watch`; a failed write means the client went away.
void stream_body(http::Request& req, int status, const http::Headers& headers, std::optional<std::uint64_t> length,
                 util::ByteReader* body, const BodyWatch& watch = {}) {
    auto writer = length ? req.respond_stream(status, headers, *length) : req.respond_stream(status, headers);
    if (!writer) return;
    if (!body) {
        writer->finish();
        return;
    }
    try {
        std::vector<char> piece(kCopyPiece);
        std::uint64_t passed = 0;
        for (;;) {
            // Once the announced length is out, the source is not read any
            // further: a provider that ignores the end of a range would
            // otherwise be drained to the end of the file.
            auto owed = writer->remaining();
            if (owed && *owed == 0) {
                writer->finish();
                return;
            }
            std::size_t want = owed ? static_cast<std::size_t>(std::min<std::uint64_t>(*owed, piece.size())) : piece.size();
            auto n = body->read(std::span<char>(piece.data(), want));
            if (!n.ok()) {
                if (watch.broken) watch.broken(n.error(), passed);
                writer->abort();
                return;
            }
            if (*n == 0) {
                writer->finish();
                return;
            }
            if (!writer->write(std::string_view(piece.data(), *n))) return;
            passed += *n;
            if (watch.went_out) watch.went_out(passed);
        }
    } catch (...) {
        writer->abort();
        throw;
    }
}

// Reads the playlist up to one byte past the limit, so that a longer one is
// known as such.
util::Result<std::string> read_playlist(util::ByteReader* body) {
    std::string out;
    if (!body) return out;
    while (out.size() <= kPlaylistLimit) {
        std::size_t at = out.size();
        std::size_t want = std::min(kCopyPiece, kPlaylistLimit + 1 - at);
        out.resize(at + want);
        auto n = body->read(std::span<char>(out.data() + at, want));
        if (!n.ok()) return n.error();
        out.resize(at + *n);
        if (*n == 0) break;
    }
    return out;
}

// An answer that is started and then broken off, so that the page sees a
// failed download rather than a complete one.
void answer_broken(http::Request& req, int status, const http::Headers& headers) {
    if (auto writer = req.respond_stream(status, headers)) writer->abort();
}

// An absolute http(s) reference as the playlist wrote it, its scheme in
// lower case (the proxy takes only lower-case schemes); none for others.
std::optional<std::string> as_written_absolute(std::string_view reference) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (reference.size() < scheme.size()) continue;
        if (lower_ascii(reference.substr(0, scheme.size())) != scheme) continue;
        std::string out(scheme);
        out.append(reference.substr(scheme.size()));
        return out;
    }
    return std::nullopt;
}

void answer_from_memory(http::Request& req, const std::string& address, const std::string& range,
                        const ends::EndsEntry& entry, ends::MemoryRange m, const BodyWatch& watch) {
    http::Headers headers = fixed_headers();
    headers.emplace_back("Content-Type", entry.content_type);
    headers.emplace_back("Accept-Ranges", "bytes");
    headers.emplace_back("Content-Range", "bytes " + std::to_string(m.first) + "-" + std::to_string(m.last) + "/" +
                                              std::to_string(entry.total));
    log_line("helper: media from memory " + redact_url(address) + " range=" + range);
    if (m.kind == ends::MemoryRange::Kind::Complete) {
        const auto passed = m.bytes.size();
        req.respond(206, headers, m.bytes);
        if (watch.went_out) watch.went_out(passed);
        return;
    }
    // The provider is asked for the rest only once the head has gone out.
    const std::string rest = "bytes=" + std::to_string(m.rest_offset) + "-" + std::to_string(m.last);
    ends::HeadThenReader body(std::move(m.bytes), std::make_unique<LazyRangeReader>(address, rest, entry.total));
    stream_body(req, 206, headers, m.last - m.first + 1, &body, watch);
}

}  // namespace

// ---- playlists ----

bool is_m3u_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = util::decode_utf8_at(text, i);
        if (!d.ok || !util::is_white_space(d.cp)) break;
        i += d.len;
    }
    return text.substr(i).starts_with("#EXTM3U");
}

std::string proxied_url(const platform::url::Url& base, std::string_view prefix, std::string_view reference) {
    const auto trimmed = trim_unicode(reference);
    auto resolved = platform::url::resolve(base, trimmed);
    if (!resolved) return std::string(reference);
    // An absolute address travels as written: the page reads the provider's
    // own text back (its ids depend on it), and it is still normalised when
    // fetched. Relative ones can only go as resolved.
    const auto written = as_written_absolute(trimmed);
    std::string out(prefix);
    out += "?url=";
    platform::url::form_encode_append(out, written ? *written : resolved->text());
    return out;
}

std::string rewrite_playlist_line(std::string_view line, const platform::url::Url& base, std::string_view prefix) {
    auto t = trim_unicode(line);
    if (t.empty()) return std::string(line);
    if (t.front() != '#') return proxied_url(base, prefix, t);
    constexpr std::string_view kUri = "URI=\"";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto at = line.find(kUri, pos);
        if (at == std::string_view::npos) break;
        auto value = at + kUri.size();
        auto close = line.find('"', value);
        if (close == std::string_view::npos) break;  // unclosed: the rest stays as it is
        out.append(line.substr(pos, value - pos));
        out += proxied_url(base, prefix, line.substr(value, close - value));
        out += '"';
        pos = close + 1;
    }
    out.append(line.substr(pos));
    return out;
}

std::string rewrite_playlist(std::string_view text, const platform::url::Url& base, std::string_view prefix) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!first) out += '\n';
        first = false;
        out += rewrite_playlist_line(line, base, prefix);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// ---- media log lines ----

std::string media_description(std::string_view redacted_address, const std::optional<std::string>& range,
                              std::uint16_t status, std::optional<std::uint64_t> length,
                              std::string_view redirect_note, std::chrono::milliseconds elapsed) {
    std::string out(redacted_address);
    out += " range=";
    out += range ? *range : "none";
    out += " -> " + std::to_string(status) + " ";
    out += length ? std::to_string(*length / 1'000'000) + " MB" : "length unknown";
    out += redirect_note;
    out += " in " + std::to_string(elapsed.count()) + " ms";
    return out;
}

void log_media_done(const std::string& description, std::uint64_t bytes_passed, Clock::time_point start) {
    auto elapsed = Clock::now() - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    double seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    char figures[96];
    std::snprintf(figures, sizeof figures, " | sent %.1f MB in %.1f s", static_cast<double>(bytes_passed) / 1'000'000.0,
                  seconds);
    log_line("helper: media done " + description + figures);
}

CountingReader::CountingReader(std::string description, std::unique_ptr<util::ByteReader> inner)
    : description_(std::move(description)), start_(Clock::now()), inner_(std::move(inner)) {}

CountingReader::~CountingReader() {
    // The provider's connection goes first; the line reports what passed.
    inner_.reset();
    log_media_done(description_, bytes_passed_, start_);
}

util::Result<std::size_t> CountingReader::read(std::span<char> out) {
    if (!inner_) return std::size_t{0};
    auto n = inner_->read(out);
    if (n.ok()) bytes_passed_ += *n;
    return n;
}

// ---- the route ----

void handle_proxy(const std::string& proxy_prefix, RequestPtr req, const std::string& target) {
    auto address = provider_url(target);
    if (!address) {
        answer_text(*req, 400, "Missing or invalid url");
        return;
    }
    std::optional<std::string> range;
    if (auto r = req->header("Range")) range = std::string(*r);

    // A request of FFmpeg names its conversion: FFmpeg never half-closes, so
    // an end of its request stream is FFmpeg gone, and the conversion's
    // connection group, if it has one, holds the provider connection.
    std::shared_ptr<platform::http_client::ConnectionGroup> group;
    std::shared_ptr<StreamReads> reads;
    if (auto session = query_value(target, "session")) {
        req->end_means_left();
        group = stream_group(*session);
        reads = stream_reads(*session);
    }
    platform::http_client::InGroup in_group(group);
    // Waiting for a silent provider, or for its next bytes, stops when the
    // client leaves meanwhile.
    platform::http_client::StopWhen stop([&req] { return req->client_left(); });
    // The conversion learns of a read that the provider refused or broke
    // off; not of one that nobody waits for, nor of a connection shut for
    // the stream's newer one.
    const ReadFailed read_failed = [&reads](const util::Error& e) {
        if (reads && !platform::http_client::stop_requested() && e.kind != util::ErrorKind::Superseded)
            reads->note_failure(e.message);
    };
    // An answer to FFmpeg whose body starts at byte `first` of the film
    // (none: not known). Going on where a broken read stopped, or passing
    // that byte again later, FFmpeg leaves no hole there; a read broken off
    // once the answer had begun is a hole unless one does.
    const auto watch_from = [&reads](std::optional<std::uint64_t> first) -> BodyWatch {
        if (!reads) return {};
        if (first) reads->note_read(*first);
        BodyWatch watch;
        if (first)
            watch.went_out = [&reads, first](std::uint64_t passed) { reads->note_passed(*first, passed); };
        watch.broken = [&reads, first](const util::Error& e, std::uint64_t passed) {
            if (platform::http_client::stop_requested() || e.kind == util::ErrorKind::Superseded) return;
            if (first) reads->note_broken(e.message, *first + passed);
            else reads->note_failure(e.message);
        };
        return watch;
    };

    if (range) {
        if (auto entry = ends::ends_lookup(*address)) {
            auto m = ends::range_from_ends(*entry, *range);
            if (m.kind != ends::MemoryRange::Kind::None) {
                const auto first = m.first;
                if (reads) reads->note_length(entry->total);
                answer_from_memory(*req, *address, *range, *entry, std::move(m), watch_from(first));
                return;
            }
        }
    }

    if (is_stream_address(*address)) clear_parked();

    const auto start = Clock::now();
    const bool cached = redirect_lookup(*address).has_value();
    auto result = fetch_upstream(*address, range);

    UpstreamResponse* answer = nullptr;
    if (result.ok()) {
        answer = &result.response();
    } else if (result.error().kind == FetchError::Kind::Status && result.error().response) {
        answer = result.error().response.get();
    } else {
        // Nobody to tell: the client left, or another stream of a
        // one-connection account took the connection over.
        if (platform::http_client::stop_requested()) {
            req->abandon();
            return;
        }
        const std::string& why = result.error().text;
        read_failed(util::Error(why));
        log_line("helper: could not reach " + redact_url(*address) + ": " + why);
        answer_text(*req, 502, "Could not reach the server: " + why);
        return;
    }

    if (answer->status >= 400) {
        log_line("helper: " + std::to_string(answer->status) + " from " + redact_url(*address));
        // Past the end of the film is no refusal: a reader asks there to learn that it is over.
        if (answer->status != 416) read_failed(util::Error(result.error().text));
    }

    // Where the answer's body begins in the film. Bytes from elsewhere than
    // FFmpeg asked for, or of a film of another length than its reads so
    // far, are no part of the film there, whatever FFmpeg makes of them.
    const auto first = answer_first_byte(*answer);
    if (reads && range && first)
        if (const auto asked = range_first_byte(*range); asked && *asked != *first)
            read_failed(util::Error("the provider's answer to a range from byte " + std::to_string(*asked) +
                                    " began at byte " + std::to_string(*first)));
    if (reads && answer->status == 206)
        if (auto value = answer->header("Content-Range"))
            if (auto total = content_range_total(*value)) reads->note_length(*total);

    http::Headers headers = fixed_headers();
    for (const char* name : kCopiedHeaders)
        if (auto v = answer->header(name)) headers.emplace_back(name, *v);

    const std::string ct = lower_ascii(answer->header("Content-Type").value_or(""));
    std::string path;
    if (auto final_url = platform::url::parse(answer->final_url)) path = lower_ascii(final_url->path);

    // A length only where the body is passed as the provider sent it: a
    // decoded gzip body no longer has the provider's length.
    std::optional<std::uint64_t> length;
    if (!answer->header("Content-Encoding"))
        if (auto cl = answer->header("Content-Length")) length = util::parse_unsigned(*cl);

    const bool playlist = (ct.find("mpegurl") != std::string::npos || path.ends_with(".m3u8")) &&
                          answer->status >= 200 && answer->status <= 299;
    if (playlist) {
        auto raw = read_playlist(answer->body.get());
        if (!raw.ok()) {
            // A page that left is no failure, and nobody is there to answer.
            if (platform::http_client::stop_requested()) {
                req->abandon();
                return;
            }
            // A part of a playlist must never pass for the whole of it.
            log_line("helper: could not read the playlist " + redact_url(*address) + ": " + raw.error().message);
            answer_broken(*req, answer->status, headers);
            return;
        }
        if (raw->size() > kPlaylistLimit) {
            // Too large to hold and rewrite: relayed unchanged as it comes.
            ends::HeadThenReader body(std::move(*raw), std::move(answer->body));
            stream_body(*req, answer->status, headers, length, &body);
            return;
        }
        answer->body.reset();
        std::string text = util::utf8_lossy(*raw);
        raw->clear();
        if (is_m3u_text(text))
            if (auto base = platform::url::parse(answer->final_url)) text = rewrite_playlist(text, *base, proxy_prefix);
        req->respond(answer->status, headers, text);
        return;
    }

    if (is_media(ct, path)) {
        std::string note;
        if (cached) note = ", via cached redirect";
        else if (answer->final_url != *address) note = ", redirected";
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        auto description = media_description(redact_url(*address), range, answer->status, length, note, elapsed);
        log_line("helper: media " + description);
        CountingReader body(std::move(description), std::move(answer->body));
        stream_body(*req, answer->status, headers, length, &body, watch_from(first));
        return;
    }
    stream_body(*req, answer->status, headers, length, answer->body.get(), watch_from(first));
}

}  // namespace server
