// Streams and their provider connections. Each conversion for an account
// that allows one provider connection at a time (the page sends p=1) is a
// stream with a connection group: everything read on its behalf, FFmpeg's
// reads through the proxy among them, belongs to that group, and a new
// stream of the same account first retires the one before. So such a
// provider never sees two connections of the helper at once, whether the
// page moved to the next film, sought, or the reader jumped to the end of
// the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "util/guarded.hpp"

namespace server {

// The account of a provider address as far as its connection limit goes:
// its scheme, host and port (the one-connection rule holds per server).
std::string account_of(const std::string& address);

// A new stream named `id` (the conversion's session) for `address`, whose
// account allows one connection at a time: the account's earlier stream is
// retired, which shuts its provider connections at once.
std::shared_ptr<platform::http_client::ConnectionGroup> open_single_stream(const std::string& address,
                                                                           const std::string& id);

// The group of the stream named `id`, also when it has been retired (its
// requests then start nothing); none for a name that no living stream has.
std::shared_ptr<platform::http_client::ConnectionGroup> stream_group(const std::string& id);

// The provider reads made through the proxy on behalf of one conversion
// (FFmpeg's): whether one was refused or failed, and of those the one that
// tells the page most (a refusal of a one-connection account that outlasted
// the wait over one with a status, that over any other; else the first).
// FFmpeg reads on past such a read (a refused seek leaves it where it
// stood), so only this tells a film with a hole from a whole one.
class StreamReads {
public:
    void note_failure(std::string why);
    std::optional<std::string> failure() const;

    // A read broken off at byte `at` of the film after its answer had begun.
    // FFmpeg reconnects and goes on from where it stopped, or moves elsewhere
    // and reads the film again over that byte later (as it does while it
    // opens a film), so this is a hole only when no later read of the
    // conversion passes that byte before FFmpeg's output ends.
    void note_broken(std::string why, std::uint64_t at);
    // A read of the conversion whose answer begins at byte `from`: it takes up
    // a read broken off there.
    void note_read(std::uint64_t from);
    // Bytes [first, first + passed) of the film went out to FFmpeg: they
    // cover the reads broken off in between.
    void note_passed(std::uint64_t first, std::uint64_t passed);
    // FFmpeg's output has ended: a broken read that no read covered is a hole.
    void note_end();
    // A read's answer told the film's length as `total`: one that tells
    // another length than the reads before is not of the same film.
    void note_length(std::uint64_t total);

private:
    struct Broken {
        std::string why;
        std::uint64_t at = 0;
    };
    // Takes the broken reads that `covered` says a read took up.
    void take_covered(const std::function<bool(std::uint64_t at)>& covered);

    mutable util::Guarded<std::optional<std::string>> failure_;
    util::Guarded<std::optional<std::uint64_t>> length_;  // as the first answer that told it said
    // The broken reads not covered yet, oldest first.
    util::Guarded<std::vector<Broken>> broken_;
};

// Watches the reads of the conversion named `id` while the result lives.
std::shared_ptr<StreamReads> watch_stream_reads(const std::string& id);
// The watch of the conversion named `id`; none when nothing watches it.
std::shared_ptr<StreamReads> stream_reads(const std::string& id);

}  // namespace server
