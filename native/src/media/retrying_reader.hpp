// A byte reader over a reopenable Source that survives dropped connections:
// it reopens the source where it stopped, at most three times in a row, with
// growing pauses between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "ends.hpp"
#include "util/reader.hpp"

namespace media {

// Blocks the calling thread; tests put in one that only records.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
SleepFn real_sleep();

class RetryingReader final : public util::ByteReader {
public:
    // Reopen attempts allowed since the last read that returned data.
    static constexpr std::uint32_t kMaxRetries = 3;
    // The pause before the n-th reopen is n times this.
    static constexpr std::chrono::milliseconds kPauseStep{400};

    RetryingReader(std::shared_ptr<ends::Source> source, std::unique_ptr<util::ByteReader> inner,
                   std::uint64_t position, SleepFn sleep = real_sleep());

    util::Result<std::size_t> read(std::span<char> out) override;

    std::uint64_t position() const { return position_; }
    std::uint32_t retries() const { return retries_; }
    // Later reopens go to `source` (the same film); the open connection stays.
    void use_source(std::shared_ptr<ends::Source> source) { source_ = std::move(source); }

private:
    // Pauses, then opens the source at the position; replaces `inner_`.
    util::Result<void> reopen();

    std::shared_ptr<ends::Source> source_;
    std::unique_ptr<util::ByteReader> inner_;
    std::uint64_t position_;
    std::uint32_t retries_ = 0;
    SleepFn sleep_;
};

}  // namespace media
