#include "server/streams.hpp"

#include <map>
#include <utility>

#include "platform/url.hpp"
#include "server/upstream.hpp"
#include "util/guarded.hpp"

namespace server {

namespace {

using Group = platform::http_client::ConnectionGroup;

struct Streams {
    std::map<std::string, std::weak_ptr<Group>> by_id;
    std::map<std::string, std::weak_ptr<Group>> by_account;  // the account's current stream
    std::map<std::string, std::weak_ptr<StreamReads>> reads;
};

util::Guarded<Streams>& streams() {
    // Never destroyed: detached request threads may still use it while the process exits.
    static auto* s = new util::Guarded<Streams>();
    return *s;
}

// How much a failed read tells the page: a refusal that outlasted the wait
// for the account's previous connection most, then one with the provider's
// status, then any other failure.
int telling(std::string_view why) {
    if (why.find(kPreviousConnectionNote) != std::string_view::npos) return 2;
    if (why.find(": status code ") != std::string_view::npos) return 1;
    return 0;
}

// The living entry of `id` in one of the maps.
template <class T>
std::shared_ptr<T> living(std::map<std::string, std::weak_ptr<T>> Streams::*map, const std::string& id) {
    auto l = streams().lock();
    if (l.marked()) return nullptr;
    auto it = ((*l).*map).find(id);
    return it == ((*l).*map).end() ? nullptr : it->second.lock();
}

// Broken reads of one conversion not covered yet, at most.
constexpr std::size_t kMaxOpenBreaks = 64;

}  // namespace

std::string account_of(const std::string& address) {
    auto u = platform::url::parse(address);
    if (!u) return address;
    auto port = u->port ? *u->port : platform::url::default_port(u->scheme).value_or(0);
    return u->scheme + "://" + u->host + ":" + std::to_string(port);
}

std::shared_ptr<Group> open_single_stream(const std::string& address, const std::string& id) {
    auto group = std::make_shared<Group>(true, account_of(address));
    std::shared_ptr<Group> previous;
    {
        auto l = streams().lock();
        if (l.marked()) return group;
        for (auto* map : {&l->by_id, &l->by_account})
            std::erase_if(*map, [](const auto& e) { return e.second.expired(); });
        l->by_id[id] = group;
        auto& current = l->by_account[account_of(address)];
        previous = current.lock();
        current = group;
    }
    // Outside the lock: retiring takes the client's own.
    if (previous) previous->retire();
    return group;
}

std::shared_ptr<Group> stream_group(const std::string& id) { return living(&Streams::by_id, id); }

void StreamReads::note_failure(std::string why) {
    auto l = failure_.lock();
    if (!l.marked() && (!*l || telling(why) > telling(**l))) *l = std::move(why);
}

std::optional<std::string> StreamReads::failure() const {
    auto l = failure_.lock();
    if (l.marked()) return std::nullopt;
    return *l;
}

void StreamReads::note_broken(std::string why, std::uint64_t at) {
    std::optional<std::string> oldest;
    {
        auto l = broken_.lock();
        if (l.marked()) return;
        l->push_back(Broken{std::move(why), at});
        // FFmpeg makes a handful of reads; a conversion with more breaks
        // than this open at once is not a whole film.
        if (l->size() > kMaxOpenBreaks) {
            oldest = std::move(l->front().why);
            l->erase(l->begin());
        }
    }
    if (oldest) note_failure(std::move(*oldest));
}

void StreamReads::take_covered(const std::function<bool(std::uint64_t at)>& covered) {
    auto l = broken_.lock();
    if (!l.marked()) std::erase_if(*l, [&](const Broken& b) { return covered(b.at); });
}

void StreamReads::note_read(std::uint64_t from) {
    take_covered([from](std::uint64_t at) { return at == from; });
}

void StreamReads::note_passed(std::uint64_t first, std::uint64_t passed) {
    take_covered([first, passed](std::uint64_t at) { return at >= first && at - first < passed; });
}

void StreamReads::note_end() {
    std::vector<Broken> open;
    {
        auto l = broken_.lock();
        if (l.marked()) return;
        open = std::exchange(*l, {});
    }
    for (auto& b : open) note_failure(std::move(b.why));
}

void StreamReads::note_length(std::uint64_t total) {
    std::optional<std::uint64_t> before;
    {
        auto l = length_.lock();
        if (l.marked()) return;
        if (!*l) *l = total;
        before = *l;
    }
    if (*before != total)
        note_failure("the provider told a length of " + std::to_string(total) + " bytes for a film of " +
                     std::to_string(*before));
}

std::shared_ptr<StreamReads> watch_stream_reads(const std::string& id) {
    auto reads = std::make_shared<StreamReads>();
    auto l = streams().lock();
    if (l.marked()) return reads;
    std::erase_if(l->reads, [](const auto& e) { return e.second.expired(); });
    l->reads[id] = reads;
    return reads;
}

std::shared_ptr<StreamReads> stream_reads(const std::string& id) { return living(&Streams::reads, id); }

}  // namespace server
