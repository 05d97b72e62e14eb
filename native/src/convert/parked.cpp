/*
 * Keeps one process-wide map from id to a parked session and the instant it was parked.
 * park_session empties the map before adding, so at most one session waits at a time. take_parked
 * first moves out every entry parked 90 s or more ago, then removes the one asked for. Sessions
 * that leave the map are collected in locals declared before the locked block, so they are
 * destroyed only once the lock is released.
 */
#include "convert/parked.hpp"

#include <vector>

namespace server {

namespace {
constexpr std::chrono::seconds kParkedLimit{90};
}

util::Guarded<ParkedSessions>& parked_sessions() {
    static util::Guarded<ParkedSessions> registry;
    return registry;
}

std::vector<std::unique_ptr<ParkedSession>> expire_parked(ParkedSessions& registry) {
    std::vector<std::unique_ptr<ParkedSession>> expired;
    auto now = registry.now();
    for (auto it = registry.sessions.begin(); it != registry.sessions.end();) {
        // The test is "at least", so an entry parked exactly 90 s ago already counts as expired.
        if (now - it->second.second >= kParkedLimit) {
            expired.push_back(std::move(it->second.first));
            it = registry.sessions.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

// Sessions leave the registry under the lock but are destroyed after it is
// released: closing a session may log or touch other locks.

void park_session(const std::string& id, std::unique_ptr<ParkedSession> session) {
    // Declared outside the locked block so the swapped-out sessions are destroyed after the lock
    // is released.
    decltype(ParkedSessions::sessions) dropped;
    {
        auto lock = parked_sessions().lock();
        if (lock.marked()) return;  // `session` is dropped on return
        dropped.swap(lock->sessions);
        // The time comes from the registry's own `now` function, which can be replaced.
        auto now = lock->now();
        lock->sessions.emplace(id, std::make_pair(std::move(session), now));
    }
}

std::unique_ptr<ParkedSession> take_parked(const std::string& id) {
    std::vector<std::unique_ptr<ParkedSession>> expired;
    std::unique_ptr<ParkedSession> found;
    {
        auto lock = parked_sessions().lock();
        if (lock.marked()) return nullptr;
        // Expiring before the lookup means a session parked 90 s or more ago is never handed back,
        // even when its id matches.
        expired = expire_parked(*lock);
        if (auto it = lock->sessions.find(id); it != lock->sessions.end()) {
            found = std::move(it->second.first);
            lock->sessions.erase(it);
        }
    }
    return found;
}

void clear_parked() {
    decltype(ParkedSessions::sessions) dropped;
    {
        auto lock = parked_sessions().lock();
        if (!lock.marked()) dropped.swap(lock->sessions);
    }
}

}  // namespace server
