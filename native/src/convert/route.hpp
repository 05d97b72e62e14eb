// The built-in converter's answer to /remux/: a new session prepared over
// the provider's file, or a parked one continued with `next`, streamed as
// the answer's body; a session that stopped at its requested length is
// parked when the answer ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "convert/session.hpp"
#include "platform/http_server.hpp"

namespace convert {

// The body's next bytes: what is left of the output, else the next
// fragment the pump and builder make; empty at the end of the body.
std::span<const std::uint8_t> next_output(ConvertSession& session);

// Copies the body's next bytes into `buffer`; 0 at the end.
std::size_t read_session(ConvertSession& session, std::span<char> buffer);

// The body of an answer. Its drop parks a session that reached its stop
// limit and drops any other.
struct ConvertBody {
    std::unique_ptr<ConvertSession> session;

    explicit ConvertBody(std::unique_ptr<ConvertSession> s) : session(std::move(s)) {}
    ConvertBody(const ConvertBody&) = delete;
    ConvertBody& operator=(const ConvertBody&) = delete;
    ~ConvertBody();
};
void park_on_drop(ConvertBody& body);

// 200 with the conversion headers and the session as a chunked body.
void respond_converted(platform::http::Request& request, std::unique_ptr<ConvertSession> session);

// The stop limit of a continued session: `d` seconds further on when both
// the old limit and `d` are there, else none (the stream runs to the end).
std::optional<std::int64_t> extended_stop_limit(std::optional<std::int64_t> limit, std::optional<double> d,
                                                std::uint64_t tick_ns);

}  // namespace convert
