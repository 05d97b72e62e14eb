#include "media/retrying_reader.hpp"

#include <thread>

namespace media {

SleepFn real_sleep() {
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

RetryingReader::RetryingReader(std::shared_ptr<ends::Source> source, std::unique_ptr<util::ByteReader> inner,
                               std::uint64_t position, SleepFn sleep)
    : source_(std::move(source)), inner_(std::move(inner)), position_(position), sleep_(std::move(sleep)) {}

util::Result<void> RetryingReader::reopen() {
    ++retries_;
    sleep_(kPauseStep * retries_);
    auto reader = source_->open_at(position_);
    if (!reader.ok()) return reader.error();
    inner_ = std::move(*reader);
    return {};
}

util::Result<std::size_t> RetryingReader::read(std::span<char> out) {
    for (;;) {
        auto n = inner_->read(out);
        if (!n.ok()) {
            if (n.error().kind == util::ErrorKind::Interrupted) continue;
            if (retries_ >= kMaxRetries) return n.error();
            if (auto r = reopen(); !r.ok()) return r.error();
            continue;
        }
        if (*n > 0 || out.empty() || retries_ >= kMaxRetries) {
            // Unsigned: a position near the top of the range wraps instead of
            // being undefined; no real source gets there.
            position_ += *n;
            if (*n > 0) retries_ = 0;
            return *n;
        }
        // Nothing came although room was offered: the true end, or a
        // connection that ended early.
        auto total = source_->total_len();
        if (!total || position_ >= *total) return std::size_t{0};
        if (auto r = reopen(); !r.ok()) return r.error();
    }
}

}  // namespace media
