// Pacing of stream requests to providers: starts at least 250 ms apart, at
// most 30 in any 60 s, never more than 8 s of waiting, and a 20 s slow-down
// after a provider refuses a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "util/guarded.hpp"

namespace gate {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSpacing{250};
constexpr std::chrono::seconds kWindow{60};
constexpr std::size_t kStartsPerWindow = 30;
constexpr std::chrono::seconds kMaxWait{8};
constexpr std::chrono::seconds kSlowDown{20};

struct GateState {
    // Reserved start times, in the order they were handed out.
    std::deque<Clock::time_point> reserved;
    std::optional<Clock::time_point> slow_until;
};

// Whether an address is a stream request (live, film, series, catch-up or a
// media file, never an HLS playlist).
bool is_gated(std::string_view address);

// Appends the start slot of a request made at `now` to `state` and returns it.
Clock::time_point reserve_start(GateState& state, Clock::time_point now);

// A turn in `gate` for a request made at `now`: reserves a slot (none when
// the state is marked) and logs a wait of 1 s or more. Returns the slot.
std::optional<Clock::time_point> take_slot(util::Guarded<GateState>& gate, std::string_view address,
                                           Clock::time_point now);
// `take_slot`, as the wait from `now`.
Clock::duration take_turn(util::Guarded<GateState>& gate, std::string_view address, Clock::time_point now);

// A provider's status for `address` at `now`: a refusal of a stream starts
// the slow-down.
void note_provider_status_at(util::Guarded<GateState>& gate, std::string_view address, std::uint16_t status,
                             Clock::time_point now);

// The process-wide gate.
util::Guarded<GateState>& process_gate();

// Waits in `gate` for a stream request's turn; false when `stop` (asked
// while waiting) said to give up first, and then the reserved turn is given
// back: a request that never starts takes no turn of the others.
bool wait_for_turn_in(util::Guarded<GateState>& gate, std::string_view address, const std::function<bool()>& stop);

// The same in the process-wide gate.
bool wait_for_turn(std::string_view address, const std::function<bool()>& stop = {});

// The time this thread has spent so far in `wait_for_turn_in`: what a
// bounded piece of work subtracts from its own time, since the other
// streams' turns are not its doing.
Clock::duration waited_on_this_thread();

// Reports a provider status of 400 or more to the process-wide gate.
void note_provider_status(std::string_view address, std::uint16_t status);

}  // namespace gate
