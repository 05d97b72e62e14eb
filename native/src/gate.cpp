/*
 * Paces the starts of provider stream requests across the process. Each request reserves a start
 * time in a shared queue. Starts are kept at least kSpacing apart, at most kStartsPerWindow per
 * kWindow, and after any slow-down, and none is put more than kMaxWait ahead. wait_for_turn
 * reserves a slot and then sleeps until it in short steps, giving the slot back when stop says so.
 * note_provider_status starts a slow-down when a gated address gets one of the listed refusal
 * statuses, and each thread's total waiting time is kept in waited_here.
 */
#include "gate.hpp"

#include "server/log.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace gate {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Per-thread sum of waiting time, added to by every wait_for_turn_in and read by
// waited_on_this_thread; nothing here resets it.
thread_local Clock::duration waited_here{};

bool is_refusal(std::uint16_t status) {
    // Only these statuses start a slow-down; any other error status does not.
    return status == 401 || status == 406 || status == 429 || status == 458 || status == 509;
}

}  // namespace

bool is_gated(std::string_view address) {
    // The query is cut off and ASCII is lowercased first, e.g. "h/movie/1/X.MKV?t=1" is gated. A
    // playlist ending in ".m3u8" is never gated, even under "/live/".
    std::string s(address.substr(0, address.find('?')));
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ends_with(s, ".m3u8")) return false;
    for (std::string_view seg : {"/movie/", "/series/", "/timeshift/", "/live/"})
        if (s.find(seg) != std::string::npos) return true;
    for (std::string_view ext : {".mkv", ".mp4", ".avi", ".m4v", ".mov", ".flv"})
        if (ends_with(s, ext)) return true;
    return false;
}

Clock::time_point reserve_start(GateState& state, Clock::time_point now) {
    auto& q = state.reserved;
    while (!q.empty() && now - q.front() > kWindow) q.pop_front();
    auto slot = now;
    // Spacing is measured from the latest reservation, which may itself still lie in the future.
    if (!q.empty()) slot = std::max(now, q.back() + kSpacing);
    // When the queue already holds kStartsPerWindow or more, the new start waits until the
    // kStartsPerWindow-th latest one is a full window old.
    if (q.size() >= kStartsPerWindow) slot = std::max(slot, q[q.size() - kStartsPerWindow] + kWindow);
    if (state.slow_until && *state.slow_until > now) slot = std::max(slot, *state.slow_until);
    // The cap comes last, so it overrides the spacing, window and slow-down rules.
    slot = std::min(slot, now + kMaxWait);
    // Every slot is recorded, even one equal to now, so it counts for later callers.
    q.push_back(slot);
    return slot;
}

std::optional<Clock::time_point> take_slot(util::Guarded<GateState>& gate, std::string_view address,
                                           Clock::time_point now) {
    Clock::time_point slot;
    {
        auto l = gate.lock();
        // When the lock reports marked, no slot is reserved and callers do not wait.
        if (l.marked()) return std::nullopt;
        slot = reserve_start(*l, now);
    }
    // Only waits of at least one second are logged.
    if (const auto wait = slot - now; wait >= std::chrono::seconds(1)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
        server::log_line("gate: " + server::redact_url(address) + " waits " + std::to_string(ms) + " ms for its turn");
    }
    return slot;
}

Clock::duration take_turn(util::Guarded<GateState>& gate, std::string_view address, Clock::time_point now) {
    const auto slot = take_slot(gate, address, now);
    // Zero when no slot was reserved or the slot has already passed.
    return slot && *slot > now ? *slot - now : Clock::duration::zero();
}

void note_provider_status_at(util::Guarded<GateState>& gate, std::string_view address, std::uint16_t status,
                             Clock::time_point now) {
    if (!is_gated(address) || !is_refusal(status)) return;
    {
        auto l = gate.lock();
        // Any earlier slow-down is replaced with now + kSlowDown.
        if (!l.marked()) l->slow_until = now + kSlowDown;
    }
    server::log_line("gate: " + std::to_string(status) + " from " + server::redact_url(address) +
                     "; stream requests slow down for " + std::to_string(kSlowDown.count()) + " s");
}

util::Guarded<GateState>& process_gate() {
    // Never destroyed: detached request threads may still pass the gate while the process exits.
    static auto* gate = new util::Guarded<GateState>();
    return *gate;
}

bool wait_for_turn_in(util::Guarded<GateState>& gate, std::string_view address, const std::function<bool()>& stop) {
    const auto now = Clock::now();
    const auto slot = take_slot(gate, address, now);
    // Without a slot the wait ends at once, unless stop is already true.
    const auto until = slot.value_or(now);
    struct Tally {
        Clock::time_point from;
        // The destructor adds the elapsed time on every return path, the stopped one included.
        ~Tally() { waited_here += Clock::now() - from; }
    } tally{now};
    // In short steps, so that a request whose page left gives up its turn soon.
    for (;;) {
        if (stop && stop()) {
            // Its reserved slot goes back to the others.
            auto l = gate.lock();
            if (slot && !l.marked()) {
                auto& q = l->reserved;
                // Searches from the back for one reservation equal to this slot and erases it;
                // std::next(it).base() is the forward iterator to that same element.
                if (auto it = std::find(q.rbegin(), q.rend(), *slot); it != q.rend()) q.erase(std::next(it).base());
            }
            return false;
        }
        const auto at = Clock::now();
        if (at >= until) return true;
        // Sleeps at most 100 ms at a time, so stop is checked at least that often.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - at, std::chrono::milliseconds(100)));
    }
}

bool wait_for_turn(std::string_view address, const std::function<bool()>& stop) {
    return wait_for_turn_in(process_gate(), address, stop);
}

Clock::duration waited_on_this_thread() { return waited_here; }

void note_provider_status(std::string_view address, std::uint16_t status) {
    // Statuses below 400 return before any address check or lock.
    if (status < 400) return;
    note_provider_status_at(process_gate(), address, status, Clock::now());
}

}  // namespace gate
