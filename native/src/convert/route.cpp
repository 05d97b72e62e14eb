#include "convert/route.hpp"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "convert/protocol.hpp"
#include "convert/fragment_builder.hpp"
#include "convert/preparation.hpp"
#include "convert/pump.hpp"
#include "ends.hpp"
#include "platform/http_client.hpp"
#include "server/handlers.hpp"
#include "server/helper.hpp"
#include "server/log.hpp"
#include "convert/parked.hpp"
#include "server/query.hpp"
#include "server/streams.hpp"

namespace convert {

namespace {

constexpr std::string_view kWrongExtension = "This video can't be converted on this device.";

}  // namespace

namespace {

// Replaces the used-up output by the next fragment; false once the body
// has ended (the end of the source, the stop limit, or a failure).
bool refill(ConvertSession& s) {
    while (!s.stopped) {
        auto ready = pump_blocks(s);
        if (!ready.ok()) {
            // A page that left, or a stream that the account's next one took
            // over, is no failure of the film.
            if (!platform::http_client::stop_requested())
                server::log_line("convert: stopped: " + ready.error().message);
            s.stopped = s.failed = true;
            break;
        }
        if (!*ready) {
            s.stopped = true;
            break;
        }
        auto fragment = build_fragment(s);
        if (!fragment.ok()) {
            server::log_line("convert: stopped: " + fragment.error().message);
            s.stopped = s.failed = true;
            break;
        }
        if (fragment->empty()) continue;
        s.output = std::move(*fragment);
        s.output_pos = 0;
        return true;
    }
    return false;
}

}  // namespace

std::span<const std::uint8_t> next_output(ConvertSession& s) {
    if (s.output_pos >= s.output.size() && !refill(s)) return {};
    auto rest = std::span<const std::uint8_t>(s.output).subspan(s.output_pos);
    s.output_pos = s.output.size();
    return rest;
}

std::size_t read_session(ConvertSession& s, std::span<char> buffer) {
    if (buffer.empty()) return 0;
    if (s.output_pos >= s.output.size() && !refill(s)) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), s.output.size() - s.output_pos));
    std::memcpy(buffer.data(), s.output.data() + s.output_pos, n);
    s.output_pos += n;
    return n;
}

void park_on_drop(ConvertBody& body) {
    auto session = std::move(body.session);
    if (!session || !session->finished) return;  // dropped here
    const std::string id = session->session_id;
    server::park(id, std::move(session));
}

ConvertBody::~ConvertBody() { park_on_drop(*this); }

void respond_converted(platform::http::Request& request, std::unique_ptr<ConvertSession> session) {
    ConvertBody body(std::move(session));
    const ConvertSession& s = *body.session;
    auto writer = request.respond_stream(
        200, conversion::success_headers(s.codecs, s.track_list, s.session_id, s.duration));
    if (!writer) return;
    // An answer without a body (HEAD) has had all it gets: nobody would read
    // the film, so no more of it is fetched, and nothing is parked.
    if (writer->remaining() == std::optional<std::uint64_t>(0)) {
        body.session.reset();
        writer->finish();
        return;
    }
    // Checked before each new fragment and while the provider is waited
    // for, so that a page that left costs no further provider reads.
    platform::http_client::StopWhen stop([&request] { return request.client_left(); });
    platform::http_client::InGroup in_group(body.session->connection_group);
    // A body that stops before the session's end (the client left, a write
    // failed, the source failed) is aborted: no final chunk, so that it never
    // looks like the whole film.
    for (;;) {
        const ConvertSession& now = *body.session;
        if (now.output_pos >= now.output.size() && request.client_left()) {
            writer->abort();
            return;
        }
        auto bytes = next_output(*body.session);
        if (bytes.empty()) break;
        if (!writer->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
            writer->abort();
            return;
        }
    }
    if (body.session->failed) {
        writer->abort();
        return;
    }
    // Parked before the answer's last chunk: the page asks for the rest as
    // soon as this answer is complete, and must find the session.
    park_on_drop(body);
    writer->finish();
}

std::optional<std::int64_t> extended_stop_limit(std::optional<std::int64_t> limit, std::optional<double> d,
                                                std::uint64_t tick_ns) {
    if (!limit || !d) return std::nullopt;
    const std::int64_t more = seconds_to_ticks(*d, tick_ns);
    if (more > 0 && *limit > std::numeric_limits<std::int64_t>::max() - more) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return *limit + more;
}

}  // namespace convert

namespace server {

void handle_convert(RequestPtr req, const std::string& target) {
    using namespace std::chrono;
    const auto url = provider_url(target);
    if (!url) {
        answer_text(*req, 400, conversion::kBadUrl);
        return;
    }
    if (!convert::is_matroska(*url) && !convert::is_mp4_family(*url)) {
        answer_text(*req, 415, convert::kWrongExtension);
        return;
    }
    const auto parsed = parse_target(target);
    convert::ConvertParams params;
    params.t = conversion::start_seconds(query_value(parsed, "t"));
    if (auto v = query_value(parsed, "a"))
        if (auto n = conversion::parse_u64(*v)) params.a = *n;
    if (auto v = query_value(parsed, "s")) params.s = conversion::parse_u64(*v);
    params.audio_mask = conversion::audio_mask(query_value(parsed, "snd"));
    params.d = conversion::play_length(query_value(parsed, "d"));

    // An account that allows one provider connection at a time: this
    // stream first takes it from the one before.
    bool single = false;
    if (auto v = query_value(parsed, "p"))
        if (auto n = conversion::parse_u32(*v)) single = *n == 1;

    if (auto next = query_value(parsed, "next")) {
        auto session = take_parked_as<convert::ConvertSession>(*next);
        if (session && session->url == *url) {
            // Its group stays the account's own unless another stream took over.
            if (single && (!session->connection_group || session->connection_group->retired()))
                session->connection_group = open_single_stream(*url, session->session_id);
            session->finished = false;
            session->stopped = false;
            session->failed = false;
            session->stop_limit = convert::extended_stop_limit(session->stop_limit, params.d, session->tick_ns);
            session->output = session->init_segment;
            session->output_pos = 0;
            convert::respond_converted(*req, std::move(session));
            return;
        }
        // Parked for another address (or not at all): a new conversion.
    }

    clear_parked();
    // Until the answer begins, an end of the request stream is the page gone too.
    platform::http_client::StopWhen stop([&req] { return req->client_left(); });
    std::shared_ptr<platform::http_client::ConnectionGroup> group;
    if (single) group = open_single_stream(*url, conversion::new_session_id());
    platform::http_client::InGroup in_group(group);
    const bool ends_ready = ends::wait_for_ends(*url, seconds(1));
    const auto started = steady_clock::now();
    auto source = std::make_shared<ends::RemoteSource>(*url);
    convert::PrepareOptions options;
    options.gone = [] { return platform::http_client::stop_requested(); };
    auto prepared = convert::prepare_conversion(source, *url, params, options);
    // Nobody to tell: the page left, or the account's next stream took the
    // connection. No status at all, least of all one that calls the film
    // unplayable.
    if (platform::http_client::stop_requested()) {
        req->abandon();
        return;
    }
    if (auto* refused = std::get_if<convert::ConvertError>(&prepared)) {
        log_line("convert: " + redact_url(*url) + " refused: " + refused->detail);
        answer_text(*req, 415, refused->message);
        return;
    }
    auto session = std::move(std::get<std::unique_ptr<convert::ConvertSession>>(prepared));
    session->connection_group = group;
    const auto ready_ms = duration_cast<milliseconds>(steady_clock::now() - started).count();
    log_line("convert: " + redact_url(*url) + " from " + conversion::fixed_decimals(params.t, 0) + " s, " +
             session->codecs + ", ready in " + std::to_string(ready_ms) + " ms (" + session->timing + ")" +
             (ends_ready ? "" : ", ends not in memory"));
    convert::respond_converted(*req, std::move(session));
}

}  // namespace server
