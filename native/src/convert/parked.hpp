// The parked session registry: one stopped conversion waits here until the
// page continues it, for at most 90 s, and is dropped whenever a new stream
// begins. The registry never looks inside a session; dropping one closes
// whatever it holds (its provider connection, its side file).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/guarded.hpp"

namespace server {

// What the registry holds: any session, known only by its destructor.
class ParkedSession {
public:
    virtual ~ParkedSession() = default;
};

template <class T>
class ParkedAs final : public ParkedSession {
public:
    explicit ParkedAs(std::unique_ptr<T> v) : value(std::move(v)) {}
    std::unique_ptr<T> value;
};

using ParkedInstant = std::chrono::steady_clock::time_point;

struct ParkedSessions {
    std::function<ParkedInstant()> now = [] { return std::chrono::steady_clock::now(); };
    std::map<std::string, std::pair<std::unique_ptr<ParkedSession>, ParkedInstant>> sessions;
};

// The process-wide registry, created empty on first use.
util::Guarded<ParkedSessions>& parked_sessions();

// Parks `session` under `id` after dropping whatever was parked.
void park_session(const std::string& id, std::unique_ptr<ParkedSession> session);
// The session parked under `id`, taken out; none when absent or expired.
std::unique_ptr<ParkedSession> take_parked(const std::string& id);
// Drops every parked session.
void clear_parked();
// Moves the entries parked 90 s or more ago out of the map (the caller
// drops them once it has released the lock).
std::vector<std::unique_ptr<ParkedSession>> expire_parked(ParkedSessions& registry);

template <class T>
void park(const std::string& id, std::unique_ptr<T> session) {
    park_session(id, std::make_unique<ParkedAs<T>>(std::move(session)));
}

// The typed form of take_parked; a session of another type is dropped.
template <class T>
std::unique_ptr<T> take_parked_as(const std::string& id) {
    auto taken = take_parked(id);
    if (auto* typed = dynamic_cast<ParkedAs<T>*>(taken.get())) return std::move(typed->value);
    return nullptr;
}

}  // namespace server
