// Resolving a reference against a base address, as browsers do for links:
// relative paths, root-relative and scheme-relative references, query- and
// fragment-only references; absolute addresses stay as they are.
#pragma once

#include <optional>
#include <string_view>

#include "platform/url.hpp"

namespace platform::url {

// The reference resolved against `base`; none when the result is no valid
// address (or a relative reference meets a base that cannot carry one).
std::optional<Url> resolve(const Url& base, std::string_view reference);

}  // namespace platform::url
