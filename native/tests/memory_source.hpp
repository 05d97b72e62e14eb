// A Source over bytes in memory that can misbehave as a provider does:
// connections that end early, reads that fail, reopens that are refused,
// small pieces per read, an unknown length. It records every open_at.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ends.hpp"

namespace testutil {

class MemorySource final : public ends::Source {
public:
    // How the connection of one open_at behaves.
    struct Plan {
        std::optional<std::string> open_error;  // open_at fails with this text
        std::optional<std::uint64_t> cut_after;  // the connection ends after this many bytes
        bool fail_reads = false;                 // every read fails

        static Plan refuse(std::string text) { return {std::move(text), std::nullopt, false}; }
        static Plan cut(std::optional<std::uint64_t> after) { return {std::nullopt, after, false}; }
        static Plan failing() { return {std::nullopt, std::nullopt, true}; }
    };

    explicit MemorySource(std::string data, bool known_total = true)
        : data_(std::move(data)), known_total_(known_total) {}

    // Plans by the index of the open_at call (0 is the first); the default
    // plan is a good connection.
    std::function<Plan(std::size_t)> plan;
    // The most bytes one read hands out (0: as many as asked).
    std::size_t piece = 0;

    util::Result<std::unique_ptr<util::ByteReader>> open_at(std::uint64_t offset) override {
        std::size_t index = opens.size();
        opens.push_back(offset);
        Plan p = plan ? plan(index) : Plan{};
        if (p.open_error) return util::Error(*p.open_error);
        std::uint64_t end = data_.size();
        if (p.cut_after) end = std::min<std::uint64_t>(end, offset + *p.cut_after);
        return std::unique_ptr<util::ByteReader>(new Reader(*this, offset, end, p.fail_reads));
    }
    std::optional<std::uint64_t> total_len() override {
        if (!known_total_) return std::nullopt;
        return data_.size();
    }

    const std::string& data() const { return data_; }
    std::vector<std::uint64_t> opens;  // offsets of every open_at, in order
    std::uint64_t bytes_read = 0;      // bytes handed out by all readers

private:
    class Reader final : public util::ByteReader {
    public:
        Reader(MemorySource& src, std::uint64_t at, std::uint64_t end, bool fail)
            : src_(src), at_(at), end_(end), fail_(fail) {}
        util::Result<std::size_t> read(std::span<char> out) override {
            if (fail_) return util::Error("connection reset");
            if (at_ >= end_) return std::size_t{0};
            std::uint64_t n = std::min<std::uint64_t>(out.size(), end_ - at_);
            if (src_.piece) n = std::min<std::uint64_t>(n, src_.piece);
            std::memcpy(out.data(), src_.data_.data() + at_, n);
            at_ += n;
            src_.bytes_read += n;
            return static_cast<std::size_t>(n);
        }

    private:
        MemorySource& src_;
        std::uint64_t at_;
        std::uint64_t end_;
        bool fail_;
    };

    std::string data_;
    bool known_total_;
};

}  // namespace testutil
