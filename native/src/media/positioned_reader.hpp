// A buffered reader over a Source that knows its absolute position and can
// move to any offset: short forward moves read on, any other move reopens the
// source. The container readers read remote files only through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "ends.hpp"
#include "media/model.hpp"
#include "media/retrying_reader.hpp"

namespace media {

class PositionedReader {
public:
    static constexpr std::size_t kBufferSize = 256 * 1024;
    // Forward moves up to this far read on instead of opening a new request.
    static constexpr std::uint64_t kMaxSkip = 512 * 1024;
    // The largest read_vec; no element larger than this is held in memory.
    static constexpr std::uint64_t kMaxElement = 64 * 1024 * 1024;

    // Opens the source at `offset`; its failure is returned as it is.
    static Result<PositionedReader> open(std::shared_ptr<ends::Source> source, std::uint64_t offset,
                                         SleepFn sleep = real_sleep());

    PositionedReader(PositionedReader&&) noexcept = default;
    PositionedReader& operator=(PositionedReader&&) noexcept = default;

    // Moves to an absolute offset. On a failed reopen the reader is unchanged.
    Result<void> seek(std::uint64_t target);
    // Moves to `target` by a new request, however near.
    Result<void> reopen_at(std::uint64_t target);
    // Moves forward to `target` by reading on, however far: no new request.
    // A target behind the position reopens, as seek does. `stop`, when
    // given, is asked before each piece is read: true ends the move with
    // the error "reading on stopped" (the position is then unknown).
    Result<void> read_on_to(std::uint64_t target, const std::function<bool()>& stop = {});
    // Whether a seek to `target` reads on rather than opening a new request.
    bool reads_on_to(std::uint64_t target) const { return target >= position_ && target - position_ <= kMaxSkip; }
    // Exactly `n` bytes; more than kMaxElement fails before reading with
    // "element too big". On failure the position is unchanged, though bytes
    // may have been consumed.
    Result<Bytes> read_vec(std::uint64_t n);
    // Exactly out.size() bytes, with the same failures as read_vec.
    Result<void> read_exact(std::span<std::uint8_t> out);
    // One byte; a failure consumes nothing.
    Result<std::uint8_t> read_byte();

    // The absolute offset of the next byte handed out.
    std::uint64_t position() const { return position_; }
    // Bytes read from the source but not yet handed out.
    std::size_t buffered() const { return end_ - start_; }
    const std::shared_ptr<ends::Source>& source() const { return source_; }
    // Every later request (a move, a retry) goes to `source`, which must
    // read the same file; the open connection and the buffer stay.
    void use_source(std::shared_ptr<ends::Source> source) {
        source_ = std::move(source);
        inner_->use_source(source_);
    }

private:
    PositionedReader(std::shared_ptr<ends::Source> source, std::unique_ptr<util::ByteReader> inner,
                     std::uint64_t offset, SleepFn sleep);

    // One read of the inner reader into the empty buffer; 0 at the end.
    Result<std::size_t> fill();
    // Exactly out.size() bytes, through the buffer or straight into `out`
    // when that is at least a buffer's worth; leaves position_ alone.
    Result<void> read_raw(std::span<std::uint8_t> out);
    // Reads and drops up to `n` bytes; the end of the data stops it quietly.
    Result<void> skip(std::uint64_t n, const std::function<bool()>& stop = {});

    std::shared_ptr<ends::Source> source_;
    SleepFn sleep_;
    std::unique_ptr<RetryingReader> inner_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t start_ = 0;  // next buffered byte
    std::size_t end_ = 0;    // end of the buffered bytes
    std::uint64_t position_ = 0;
};

}  // namespace media
