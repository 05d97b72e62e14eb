/*
 * Puts a fixed buffer between callers and a RetryingReader. start_ and end_ mark the buffered
 * bytes not yet handed out, and position_ is the absolute offset of the next one. A forward move
 * within kMaxSkip skips through buffered and freshly read bytes. Any other move replaces the inner
 * reader with one opened at the target and drops the buffer. The public reads advance position_
 * only when they succeed.
 */
#include "media/positioned_reader.hpp"

#include <algorithm>
#include <cstring>

namespace media {

namespace {

// read_vec grows its vector as the bytes arrive, in steps of at least this,
// so a size claimed by a damaged file costs memory only for bytes that exist.
constexpr std::size_t kGrowStep = 1024 * 1024;

// ByteReader reads into chars, so the byte buffer is viewed as chars without copying.
std::span<char> as_chars(std::span<std::uint8_t> s) { return {reinterpret_cast<char*>(s.data()), s.size()}; }

}  // namespace

PositionedReader::PositionedReader(std::shared_ptr<ends::Source> source, std::unique_ptr<util::ByteReader> inner,
                                   std::uint64_t offset, SleepFn sleep)
    : source_(std::move(source)),
      sleep_(std::move(sleep)),
      inner_(std::make_unique<RetryingReader>(source_, std::move(inner), offset, sleep_)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)),
      position_(offset) {}

Result<PositionedReader> PositionedReader::open(std::shared_ptr<ends::Source> source, std::uint64_t offset,
                                                SleepFn sleep) {
    auto inner = source->open_at(offset);
    if (!inner.ok()) return inner.error();
    return PositionedReader(std::move(source), std::move(*inner), offset, std::move(sleep));
}

Result<void> PositionedReader::seek(std::uint64_t target) {
    // At position 1000, a seek to 1000 + 512 KiB reads on. A seek to one byte further, or to 999,
    // opens a new request.
    if (reads_on_to(target)) {
        if (auto r = skip(target - position_); !r.ok()) return r;
        position_ = target;
        return {};
    }
    // reopen_at changes no state until the open succeeds.
    return reopen_at(target);
}

Result<void> PositionedReader::reopen_at(std::uint64_t target) {
    auto inner = source_->open_at(target);
    if (!inner.ok()) return inner.error();
    inner_ = std::make_unique<RetryingReader>(source_, std::move(*inner), target, sleep_);
    // The buffered bytes belong to the old offset, so they are dropped.
    start_ = end_ = 0;
    position_ = target;
    return {};
}

Result<void> PositionedReader::read_on_to(std::uint64_t target, const std::function<bool()>& stop) {
    if (target < position_) return seek(target);
    if (auto r = skip(target - position_, stop); !r.ok()) return r;
    position_ = target;
    return {};
}

Result<std::size_t> PositionedReader::fill() {
    for (;;) {
        auto n = inner_->read(as_chars({buffer_.get(), kBufferSize}));
        if (!n.ok() && n.error().kind == ErrorKind::Interrupted) continue;
        if (!n.ok()) return n.error();
        // fill is reached only when the buffer is empty; it overwrites the buffer from its start.
        start_ = 0;
        end_ = *n;
        return *n;
    }
}

Result<void> PositionedReader::read_raw(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (start_ < end_) {
            std::size_t take = std::min(end_ - start_, out.size() - done);
            std::memcpy(out.data() + done, buffer_.get() + start_, take);
            start_ += take;
            done += take;
            continue;
        }
        Result<std::size_t> n = std::size_t{0};
        // With an empty buffer, a remaining need of 300 KiB is read straight into `out`. A need of
        // 100 KiB refills the buffer and is copied from it on the next pass.
        if (out.size() - done >= kBufferSize) {
            n = inner_->read(as_chars(out.subspan(done)));
            if (n.ok()) done += *n;
        } else {
            n = fill();
        }
        if (!n.ok()) {
            if (n.error().kind == ErrorKind::Interrupted) continue;
            return n.error();
        }
        // No bytes before `out` is full means the data ended inside an exact read.
        if (*n == 0) return unexpected_eof();
    }
    return {};
}

Result<void> PositionedReader::read_exact(std::span<std::uint8_t> out) {
    if (auto r = read_raw(out); !r.ok()) return r;
    position_ += out.size();
    return {};
}

Result<Bytes> PositionedReader::read_vec(std::uint64_t n) {
    if (n > kMaxElement) return invalid_data("element too big");
    auto want = static_cast<std::size_t>(n);
    Bytes out;
    // Bytes already buffered are copied out with no read at all.
    if (want <= end_ - start_) {
        out.assign(buffer_.get() + start_, buffer_.get() + start_ + want);
        start_ += want;
        position_ += want;
        return out;
    }
    std::size_t have = 0;
    while (have < want) {
        // For want = 5 MiB the vector grows to 1, 2, 4, then 5 MiB. A damaged file that claims 60
        // MiB but ends after 3 MiB fails with at most 4 MiB allocated.
        std::size_t next = std::min(want, std::max(have * 2, kGrowStep));
        out.resize(next);
        if (auto r = read_raw({out.data() + have, next - have}); !r.ok()) return r.error();
        have = next;
    }
    position_ += want;
    return out;
}

Result<std::uint8_t> PositionedReader::read_byte() {
    if (start_ == end_) {
        auto n = fill();
        if (!n.ok()) return n.error();
        if (*n == 0) return unexpected_eof();
    }
    ++position_;
    return buffer_[start_++];
}

Result<void> PositionedReader::skip(std::uint64_t n, const std::function<bool()>& stop) {
    while (n > 0) {
        if (start_ == end_) {
            // stop is asked only before a refill, never between pieces already buffered.
            if (stop && stop()) return Error("reading on stopped");
            auto got = fill();
            if (!got.ok()) return got.error();
            // The end of the data ends the skip without an error.
            if (*got == 0) return {};
        }
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - start_));
        start_ += take;
        n -= take;
    }
    return {};
}

}  // namespace media
