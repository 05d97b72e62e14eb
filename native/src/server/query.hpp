// Reading query keys of a request target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace server {

// The request target read as an address ("http://x" in front of it); none
// when that does not parse.
std::optional<platform::url::Url> parse_target(std::string_view target);

// The form-decoded value of the first query pair whose decoded name is
// `key`; none when there is no such pair or the target does not parse.
std::optional<std::string> query_value(const std::optional<platform::url::Url>& parsed, std::string_view key);
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// The provider address in the key `url`: present only when it begins with
// "http://" or "https://" exactly (letter case included).
std::optional<std::string> provider_url(std::string_view target);

}  // namespace server
