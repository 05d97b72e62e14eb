// Streams and their provider connections. Each conversion for an account
// that allows one provider connection at a time (the page sends p=1) is a
// stream with a connection group: everything read on its behalf, FFmpeg's
// reads through the proxy among them, belongs to that group, and a new
// stream of the same account first retires the one before. So such a
// provider never sees two connections of the helper at once, whether the
// page moved to the next film, sought, or the reader jumped to the end of
// the file.
#pragma once

#include <memory>
#include <string>

#include "platform/http_client.hpp"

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

}  // namespace server
