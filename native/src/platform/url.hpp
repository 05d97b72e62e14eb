// URLs as the URL Standard parses and serialises them (lower-case scheme,
// hosts through IDNA and IPv4/IPv6 parsing, default port dropped, dot
// segments resolved, exactly its percent-encode sets), and its
// application/x-www-form-urlencoded encoder and decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::url {

struct Url {
    std::string scheme;                 // lower case
    std::string userinfo;               // as written (encoded), without "@"; empty when none
    bool has_userinfo = false;
    std::string host;                   // lower case for http(s); empty when no authority
    bool has_authority = false;
    std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
    std::string path;                   // encoded; "/" for http(s) when empty
    std::optional<std::string> query;   // encoded, without "?"
    std::optional<std::string> fragment;  // encoded, without "#"

    // Hierarchical paths begin with "/" (or are empty); "about:blank" has an opaque one.
    bool hierarchical_path() const { return has_authority || (!path.empty() && path[0] == '/'); }
    // The serialised form.
    std::string text() const;
};

// Parses an absolute URL. Fails (none) where the URL Standard fails: no
// scheme, an http(s) address without a host, an invalid port or host.
std::optional<Url> parse(std::string_view text);
// Parses `text` against `base`, as a link on the page at `base` resolves.
std::optional<Url> parse(std::string_view text, const Url& base);

// Default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded; decoded names and values are UTF-8,
// byte sequences that are no UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
void form_encode_append(std::string& out, std::string_view text);

// Percent-decodes bytes as they are (no "+" rule).
std::string percent_decode(std::string_view text);

}  // namespace platform::url
