// Which program listens on a loopback port: for telling the user what to
// close when another program sits on the helper's usual port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The name of the process of this user that listens on TCP `port` where it
// keeps 127.0.0.1 from being bound (127.0.0.1 or any address, IPv4, or IPv6
// when not v6-only), as the kernel's socket diagnostics and the processes'
// descriptors tell. None when nothing listens there, when any such listener
// is another user's or can't be told apart, when more than one process holds
// it, or when it is the service manager. The name is printable text of at
// most kPortHolderNameMax bytes.
std::optional<std::string> port_holder_name(std::uint16_t port);

inline constexpr std::size_t kPortHolderNameMax = 64;

}  // namespace platform
