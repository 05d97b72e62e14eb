/*
 * Keeps the first and last bytes of provider files in a process-wide cache and answers ranges from
 * it. warm_ends puts an address in the in-flight set and starts a detached thread running
 * fetch_ends. fetch_ends requests the head, learns the total from Content-Range, and reads the
 * tail on a second thread while it reads the head; only when both are complete does cache_store
 * add an entry, after which the in-flight mark is cleared. wait_for_ends polls the cache and the
 * in-flight set. RemoteSource::open_at serves a read from an entry through range_from_ends where
 * it can, and otherwise asks upstream, checks the range answer and remembers the total it reports.
 */
#include "ends.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"
#include "server/handlers.hpp"
#include "server/helper.hpp"
#include "server/log.hpp"
#include "server/query.hpp"
#include "server/upstream.hpp"
#include "util/number.hpp"

namespace ends {

namespace {

// Poll step for wait_for_ends; each sleep is also cut short at the deadline.
constexpr std::chrono::milliseconds kPollEvery{20};

std::int64_t age_seconds(Instant created, Instant now) {
    // The age is truncated to whole seconds, so an entry 599.9 s old counts as 599 and is still
    // fresh.
    return std::chrono::duration_cast<std::chrono::seconds>(now - created).count();
}

// Reads the body until its end or `limit` bytes, whichever comes first.
util::Result<std::string> read_up_to(util::ByteReader& reader, std::size_t limit) {
    // The buffer grows by 256 KiB pieces and is shrunk back to what was read, so a 4 MiB limit
    // needs at most 16 reads. A read of zero bytes ends early, and a read error discards
    // everything gathered so far.
    std::string out;
    constexpr std::size_t kPiece = 256 * 1024;
    while (out.size() < limit) {
        std::size_t at = out.size();
        std::size_t want = std::min(kPiece, limit - at);
        out.resize(at + want);
        auto n = reader.read(std::span<char>(out.data() + at, want));
        if (!n.ok()) return n.error();
        out.resize(at + *n);
        if (*n == 0) break;
    }
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Strips ASCII white space at both ends, e.g. " 100 " gives "100", for the numbers in a Range
// value.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The tail request's outcome, handed from its thread to the prefetch thread.
struct TailJob {
    // The job is shared by pointer between both threads, so it outlives fetch_ends when fetch_ends
    // gives up before the tail thread finishes.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> bytes;

    // The result is set under the lock, and waiters are notified after it is released.
    void finish(std::optional<std::string> result) {
        {
            std::lock_guard lk(m);
            bytes = std::move(result);
            done = true;
        }
        cv.notify_all();
    }
    std::optional<std::string> wait() {
        std::unique_lock lk(m);
        cv.wait(lk, [this] { return done; });
        // The bytes are moved out, so the one waiter, fetch_ends, takes ownership of them.
        return std::move(bytes);
    }
};

std::optional<std::string> fetch_tail(const std::string& address, std::uint64_t total, std::uint64_t tail_offset) {
    // Asks for tail_offset through the last byte; callers start this only when tail_offset <
    // total, so total - 1 cannot wrap.
    auto r = server::fetch_upstream(address, "bytes=" + std::to_string(tail_offset) + "-" + std::to_string(total - 1));
    if (!r.ok() || r.response().status != 206 || !r.response().body) return std::nullopt;
    // A tail from elsewhere, or of a film of another length, is no tail of this one.
    if (server::range_answer_fault(r.response(), tail_offset, total)) return std::nullopt;
    // At most kEndBytes are read; fetch_ends then checks that the length is exactly what the tail
    // should be.
    auto bytes = read_up_to(*r.response().body, kEndBytes);
    if (!bytes.ok()) return std::nullopt;
    return std::move(*bytes);
}

void range_fetch_thread(std::shared_ptr<TailJob> job, std::string address, std::uint64_t total,
                        std::uint64_t tail_offset) {
    std::optional<std::string> result;
    try {
        // Any exception becomes an empty result, and finish runs afterwards in every case, so the
        // waiting fetch_ends always wakes.
        result = fetch_tail(address, total, tail_offset);
    } catch (const std::exception& e) {
        server::log_line("ends: tail of " + server::redact_url(address) + " failed: " + e.what());
    } catch (...) {
    }
    job->finish(std::move(result));
}

void ends_prefetch_thread(const std::string& address) {
    try {
        // Whether the fetch stores an entry or not, the in-flight mark is removed afterwards, so a
        // later warm can try again.
        fetch_ends(address);
    } catch (const std::exception& e) {
        server::log_line("ends: prefetch of " + server::redact_url(address) + " failed: " + e.what());
    } catch (...) {
    }
    auto lock = ends_in_flight().lock();
    // The mark is erased only after fetch_ends has stored its entry, so a waiter that no longer
    // sees the mark still finds the entry.
    if (!lock.marked()) lock->erase(address);
}

}  // namespace

// ---- the cache ----

std::shared_ptr<const EndsEntry> cache_lookup(const EndsCache& cache, const std::string& address) {
    auto it = cache.entries.find(address);
    if (it == cache.entries.end()) return nullptr;
    // A stale entry is only hidden here; removing it is left to cache_store.
    if (age_seconds(it->second->created, cache.now()) > kFreshSeconds) return nullptr;
    return it->second;
}

void cache_store(EndsCache& cache, const std::string& address, EndsEntry entry) {
    auto now = cache.now();
    // Stale entries are swept first, so they do not take up the room that eviction makes.
    std::erase_if(cache.entries, [&](const auto& kv) { return age_seconds(kv.second->created, now) > kFreshSeconds; });
    // Room for the new entry, even when it replaces one of the same address.
    while (cache.entries.size() >= kMaxEntries) {
        auto oldest = cache.entries.begin();
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
            if (it->second->created < oldest->second->created) oldest = it;
        cache.entries.erase(oldest);
    }
    // The created instant is always overwritten with the cache clock, whatever the caller set.
    entry.created = now;
    // Entries are const and shared, so a reader still holding a replaced entry keeps valid bytes.
    cache.entries[address] = std::make_shared<const EndsEntry>(std::move(entry));
}

util::Guarded<EndsCache>& ends_cache() {
    static util::Guarded<EndsCache> cache;
    return cache;
}

util::Guarded<std::set<std::string>>& ends_in_flight() {
    static util::Guarded<std::set<std::string>> in_flight;
    return in_flight;
}

std::shared_ptr<const EndsEntry> ends_lookup(const std::string& address) {
    auto lock = ends_cache().lock();
    // When the lock reports marked, the cache counts as empty.
    if (lock.marked()) return nullptr;
    return cache_lookup(*lock, address);
}

// ---- warming ----

void warm_ends(const std::string& address) {
    if (ends_lookup(address)) return;
    {
        auto lock = ends_in_flight().lock();
        if (lock.marked()) return;
        // A failed insert means a prefetch of this address is already running, so none is started.
        if (!lock->insert(address).second) return;
    }
    if (!platform::spawn_detached([address] { ends_prefetch_thread(address); })) {
        // No thread, no prefetch: leave the address free for a later warm.
        auto lock = ends_in_flight().lock();
        if (!lock.marked()) lock->erase(address);
    }
}

void fetch_ends(const std::string& address) {
    const auto start = std::chrono::steady_clock::now();
    // Asks for the first kEndBytes bytes, i.e. bytes=0-4194303.
    auto r = server::fetch_upstream(address, "bytes=0-" + std::to_string(kEndBytes - 1));
    if (!r.ok()) return;
    auto& answer = r.response();
    auto range = answer.header("Content-Range");
    if (!range) return;
    // Without a total the tail position cannot be worked out, so nothing is cached.
    auto total = server::content_range_total(*range);
    if (!total) return;
    if (answer.status != 206 || !answer.body) return;
    if (server::range_answer_fault(answer, 0, total)) return;
    // When the answer has no Content-Type, the default type is used.
    std::string content_type = answer.header("Content-Type").value_or("video/x-matroska");

    // Example: a total of 10 MiB gives a 4 MiB head and a tail from 6 MiB. A 6 MiB total gives
    // tail_offset max(2 MiB, 4 MiB) = 4 MiB, so the two never overlap. A 3 MiB total gives
    // tail_offset 3 MiB = total, so there is no tail.
    const std::uint64_t head_len = std::min(*total, kEndBytes);
    const std::uint64_t tail_offset = std::max(*total > kEndBytes ? *total - kEndBytes : 0, head_len);

    std::shared_ptr<TailJob> tail_job;
    // A tail thread is started only when bytes remain past the head.
    if (tail_offset < *total) {
        tail_job = std::make_shared<TailJob>();
        if (!platform::spawn_detached(
                [tail_job, address, t = *total, tail_offset] { range_fetch_thread(tail_job, address, t, tail_offset); }))
            return;
    }

    // The head is read while the tail arrives; a failed head leaves the tail
    // thread to end on its own.
    auto head = read_up_to(*answer.body, kEndBytes);
    if (!head.ok()) return;

    std::string tail;
    if (tail_job) {
        // Blocks until the tail thread calls finish; an empty result drops the whole entry.
        auto got = tail_job->wait();
        if (!got) return;
        tail = std::move(*got);
    }
    // With no tail job this compares 0 to 0; otherwise a short or long tail is refused.
    if (tail.size() != *total - tail_offset) return;

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    server::log_line("ends: " + server::redact_url(address) + " ready in " + std::to_string(ms) + " ms");

    EndsEntry entry;
    entry.content_type = std::move(content_type);
    entry.head = std::move(*head);
    entry.tail = std::move(tail);
    entry.total = *total;
    entry.tail_offset = tail_offset;
    {
        auto lock = ends_cache().lock();
        // When the lock reports marked, the fetched entry is dropped.
        if (lock.marked()) return;
        cache_store(*lock, address, std::move(entry));
    }
}

bool wait_for_ends(const std::string& address, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // The deadline is checked before the lookup, so a zero limit returns false at once.
        if (now >= deadline) return false;
        if (ends_lookup(address)) return true;
        bool running;
        {
            auto lock = ends_in_flight().lock();
            running = !lock.marked() && lock->count(address) > 0;
        }
        // A last lookup covers an entry stored between the first lookup and the in-flight check.
        if (!running) return ends_lookup(address) != nullptr;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollEvery, deadline - now));
    }
}

// ---- answering ranges ----

MemoryRange range_from_ends(const EndsEntry& entry, std::string_view value) {
    MemoryRange none;
    // A file of no bytes has no range to give (and no last position).
    if (entry.total == 0) return none;
    // Only a single "bytes=a-b" form is read; a missing end means the last byte, and an end past
    // the file is cut to total - 1.
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) return none;
    value.remove_prefix(kUnit.size());
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return none;
    auto start_text = trim(value.substr(0, dash));
    auto end_text = trim(value.substr(dash + 1));
    auto start = util::parse_unsigned(start_text);
    if (!start) return none;
    std::uint64_t end = entry.total - 1;
    if (!end_text.empty()) {
        auto e = util::parse_unsigned(end_text);
        if (!e) return none;
        end = std::min(*e, entry.total - 1);
    }
    // Example for a 10 MiB entry: "bytes=100-199" comes whole from the head, "bytes=7340032-"
    // comes whole from the tail at offset 1 MiB, and "bytes=5000000-5000100", between head and
    // tail, gives None.
    if (end < *start) return none;

    MemoryRange m;
    m.first = *start;
    m.last = end;
    const std::uint64_t head_len = entry.head.size();
    // The whole range lies within the head.
    if (end < head_len) {
        m.kind = MemoryRange::Kind::Complete;
        m.bytes = entry.head.substr(static_cast<std::size_t>(*start), static_cast<std::size_t>(end - *start + 1));
        return m;
    }
    // The whole range lies within the tail: it starts at or after tail_offset.
    if (*start >= entry.tail_offset && !entry.tail.empty()) {
        auto from = static_cast<std::size_t>(*start - entry.tail_offset);
        auto count = static_cast<std::size_t>(end - *start + 1);
        if (from + count > entry.tail.size()) return none;  // an entry that breaks its own invariant
        m.kind = MemoryRange::Kind::Complete;
        m.bytes = entry.tail.substr(from, count);
        return m;
    }
    // The range starts in the head but runs past it; the head part is given, and reading from
    // rest_offset is left to the caller.
    if (*start < head_len) {
        m.kind = MemoryRange::Kind::Partial;
        m.bytes = entry.head.substr(static_cast<std::size_t>(*start));
        m.rest_offset = head_len;
        return m;
    }
    return none;
}

// ---- RemoteSource ----

util::Result<std::unique_ptr<util::ByteReader>> RemoteSource::open_at(std::uint64_t offset) {
    using ReaderPtr = std::unique_ptr<util::ByteReader>;
    // The film's length as far as it is known, which a range answer must tell too.
    std::optional<std::uint64_t> total;
    // A total learned from an earlier upstream answer is used when no cache entry gives one.
    if (auto learned = learned_total_.load(); learned != 0) total = learned;
    if (auto entry = ends_lookup(address_)) {
        total = entry->total;
        // Reading at or past the end gives an empty reader, not an upstream request.
        if (offset >= entry->total) return ReaderPtr(std::make_unique<MemoryReader>(std::string()));
        // An open-ended range from offset, so the answer reaches the end of the file.
        auto m = range_from_ends(*entry, "bytes=" + std::to_string(offset) + "-");
        if (m.kind == MemoryRange::Kind::Complete) return ReaderPtr(std::make_unique<MemoryReader>(std::move(m.bytes)));
        if (m.kind == MemoryRange::Kind::Partial) {
            // The bytes past the head come through server::LazyRangeReader, which HeadThenReader
            // reads only once the head is used up.
            auto rest = std::make_unique<server::LazyRangeReader>(
                address_, "bytes=" + std::to_string(m.rest_offset) + "-", entry->total);
            return ReaderPtr(std::make_unique<HeadThenReader>(std::move(m.bytes), std::move(rest)));
        }
    }
    auto r = server::fetch_upstream(address_, "bytes=" + std::to_string(offset) + "-");
    if (!r.ok()) return util::Error(util::ErrorKind::Other, r.error().text);
    auto& answer = r.response();
    // Only the bytes asked for will do: a range answer that begins elsewhere,
    // or tells another length than the film's, is a failed read (a reader
    // retries it) and never passes for the film from `offset`. At the start,
    // a 200 is the whole film.
    if (offset > 0 || answer.status == 206) {
        // The total may be unknown here, when neither the cache nor an earlier answer has given
        // one.
        if (auto fault = server::range_answer_fault(answer, offset, total))
            return util::Error(util::ErrorKind::Other, *fault);
    }
    if (auto range = answer.header("Content-Range"))
        if (auto told = server::content_range_total(*range)) learned_total_.store(*told);
    if (!answer.body) return ReaderPtr(std::make_unique<MemoryReader>(std::string()));
    return std::move(answer.body);
}

std::optional<std::uint64_t> RemoteSource::total_len() {
    // A cache entry's total comes before the learned one; 0 in learned_total_ means unknown.
    if (auto entry = ends_lookup(address_)) return entry->total;
    auto learned = learned_total_.load();
    if (learned == 0) return std::nullopt;
    return learned;
}

}  // namespace ends

namespace server {

// Answers 204 at once while the prefetch runs in the background, and 400 when no provider address
// can be taken from the target.
void handle_warm(RequestPtr req, const std::string& target) {
    auto address = provider_url(target);
    if (!address) {
        answer_text(*req, 400, "Missing or invalid url");
        return;
    }
    ends::warm_ends(*address);
    req->respond(204, {}, "");
}

}  // namespace server
