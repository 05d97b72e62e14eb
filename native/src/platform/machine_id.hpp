// The machine identifier, used as the device identifier.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The trimmed content of /etc/machine-id; none when unreadable or empty.
std::optional<std::string> machine_id();
// Same, from another file (tests).
std::optional<std::string> machine_id_from(const std::string& path);

}  // namespace platform
