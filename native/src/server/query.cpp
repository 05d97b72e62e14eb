/*
 * Reads query keys from a request target by parsing it as an address behind a placeholder scheme
 * and host, then form-decoding its query. The overloads that take a target string parse it again
 * on every call.
 */
#include "server/query.hpp"

namespace server {

std::optional<platform::url::Url> parse_target(std::string_view target) {
    std::string text = "http://x";
    text += target;
    return platform::url::parse(text);
}

std::optional<std::string> query_value(const std::optional<platform::url::Url>& parsed, std::string_view key) {
    if (!parsed || !parsed->query) return std::nullopt;
    for (auto& [name, value] : platform::url::form_decode(*parsed->query))
        if (name == key) return std::move(value);
    return std::nullopt;
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    return query_value(parse_target(target), key);
}

std::optional<std::string> provider_url(std::string_view target) {
    auto value = query_value(target, "url");
    if (!value) return std::nullopt;
    if (!value->starts_with("http://") && !value->starts_with("https://")) return std::nullopt;
    return value;
}

}  // namespace server
