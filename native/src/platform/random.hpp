// The operating system's random source.
#pragma once

#include <cstddef>
#include <span>

#include "util/result.hpp"

namespace platform {

// Fills `out` entirely or fails with the system's description.
util::Result<void> os_random(std::span<unsigned char> out);

}  // namespace platform
