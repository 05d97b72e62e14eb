// The ends cache: the first and last 4 MiB of warmed provider files, kept in
// memory for 600 s and for at most three files, so that a player's opening
// range requests are answered without asking the provider. Also the
// reopenable remote byte source that container readers read through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/guarded.hpp"
#include "util/reader.hpp"
#include "util/result.hpp"

namespace ends {

using Instant = std::chrono::steady_clock::time_point;

// Bytes kept at each end of a file.
constexpr std::uint64_t kEndBytes = 4 * 1024 * 1024;
// Entries are served while their age in whole seconds is at most this.
constexpr std::int64_t kFreshSeconds = 599;
constexpr std::size_t kMaxEntries = 3;

// One cached file; immutable once stored.
struct EndsEntry {
    std::string content_type;
    std::string head;  // the file's first bytes, at most kEndBytes
    std::string tail;  // bytes from tail_offset to the end; empty when the head covers the file
    Instant created{};
    std::uint64_t total = 0;
    std::uint64_t tail_offset = 0;
};

struct EndsCache {
    // Entry ages are read on this clock; tests move it.
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    std::map<std::string, std::shared_ptr<const EndsEntry>> entries;
};

// The fresh entry of `address` in `cache`, or null.
std::shared_ptr<const EndsEntry> cache_lookup(const EndsCache& cache, const std::string& address);
// Sweeps stale entries, evicts the oldest down to two, and stores `entry`
// (its created instant set to now) under `address`.
void cache_store(EndsCache& cache, const std::string& address, EndsEntry entry);

// The process-wide cache and the set of addresses being prefetched.
util::Guarded<EndsCache>& ends_cache();
util::Guarded<std::set<std::string>>& ends_in_flight();

// Starts a background prefetch of `address` unless it is cached or running.
void warm_ends(const std::string& address);
// The prefetch itself: head and tail at the same time; stores an entry on success.
void fetch_ends(const std::string& address);
// The fresh entry of `address`, or null.
std::shared_ptr<const EndsEntry> ends_lookup(const std::string& address);
// Waits (polling every 20 ms) while a prefetch of `address` runs; true when a
// fresh entry exists within `limit`.
bool wait_for_ends(const std::string& address, std::chrono::milliseconds limit);

// What the cache can answer of a Range value.
struct MemoryRange {
    enum class Kind { None, Complete, Partial };
    Kind kind = Kind::None;
    std::string bytes;          // Complete: the whole range; Partial: start to the end of the head
    std::uint64_t first = 0;    // absolute positions, inclusive
    std::uint64_t last = 0;
    std::uint64_t rest_offset = 0;  // Partial: where the bytes not in memory begin
};

MemoryRange range_from_ends(const EndsEntry& entry, std::string_view value);

// A reader over bytes it owns.
class MemoryReader final : public util::ByteReader {
public:
    explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
    util::Result<std::size_t> read(std::span<char> out) override;

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

// Yields `head` and then whatever `rest` yields; `rest` is first read only
// once the head is used up.
class HeadThenReader final : public util::ByteReader {
public:
    HeadThenReader(std::string head, std::unique_ptr<util::ByteReader> rest)
        : head_(std::move(head)), rest_(std::move(rest)) {}
    util::Result<std::size_t> read(std::span<char> out) override;

private:
    MemoryReader head_;
    bool head_done_ = false;
    std::unique_ptr<util::ByteReader> rest_;
};

// A reopenable remote byte source, shared by its readers across threads.
class Source {
public:
    virtual ~Source() = default;
    // A reader of the file from `offset` on.
    virtual util::Result<std::unique_ptr<util::ByteReader>> open_at(std::uint64_t offset) = 0;
    // The file's length, when known.
    virtual std::optional<std::uint64_t> total_len() = 0;
};

// A provider file, read through the ends cache where it can be.
class RemoteSource final : public Source {
public:
    explicit RemoteSource(std::string address) : address_(std::move(address)) {}
    util::Result<std::unique_ptr<util::ByteReader>> open_at(std::uint64_t offset) override;
    std::optional<std::uint64_t> total_len() override;
    const std::string& address() const { return address_; }

private:
    std::string address_;
    std::atomic<std::uint64_t> learned_total_{0};  // 0: unknown
};

}  // namespace ends
