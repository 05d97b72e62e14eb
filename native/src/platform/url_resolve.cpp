/*
 * Resolves a reference against a base by handing both to the two-argument parse, which returns
 * none on failure.
 */
#include "platform/url_resolve.hpp"

namespace platform::url {

// The base comes first here but second in parse.
std::optional<Url> resolve(const Url& base, std::string_view reference) { return parse(reference, base); }

}  // namespace platform::url
