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
#include <memory>
#include <optional>
#include <string>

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
    // FFmpeg reconnects and goes on from where it stopped, so this is a
    // hole only when the conversion's next read starts elsewhere, or none
    // comes before FFmpeg's output ends.
    void note_broken(std::string why, std::uint64_t at);
    // A read of the conversion from byte `from` of the film (none: not known).
    void note_read(std::optional<std::uint64_t> from);
    // FFmpeg's output has ended: a broken read that no read took up is a hole.
    void note_end();

private:
    struct Broken {
        std::string why;
        std::uint64_t at = 0;
    };
    // A broken read not taken up yet, when there is one.
    std::optional<Broken> take_broken();

    mutable util::Guarded<std::optional<std::string>> failure_;
    util::Guarded<std::optional<Broken>> broken_;
};

// Watches the reads of the conversion named `id` while the result lives.
std::shared_ptr<StreamReads> watch_stream_reads(const std::string& id);
// The watch of the conversion named `id`; none when nothing watches it.
std::shared_ptr<StreamReads> stream_reads(const std::string& id);

}  // namespace server
