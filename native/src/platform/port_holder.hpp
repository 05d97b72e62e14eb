// Which program listens on a loopback port: for telling the user what to
// close when another program sits on the helper's usual port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The name of a process of this user that listens on TCP `port` where it
// keeps 127.0.0.1 from being bound (127.0.0.1 or any address, IPv4 or IPv6),
// found through /proc/net/tcp{,6} and the processes' descriptors. None when
// nothing listens there, or the listener belongs to another user. The name
// is printable text of at most kPortHolderNameMax bytes.
std::optional<std::string> port_holder_name(std::uint16_t port);

inline constexpr std::size_t kPortHolderNameMax = 64;

}  // namespace platform
