// The application log: one line per call, addresses redacted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace server {

// Writes "{seconds} {message}\n" to app.log, with every http(s) address in
// the message redacted and line feeds replaced by " | ". Never fails.
void log_line(std::string_view message);

// The log form of an address: "***" in place of the user information, the
// account segments after live/movie/series/timeshift (or the first two of
// Xtream's short form /USER/PASS/1234), the helper's token after its route
// segment, and the values of token/username/password; an address inside a
// `url` value is redacted the same way.
std::string redact_url(std::string_view address);

// The query step of redact_url.
std::pair<std::string, std::string> redact_pair(std::string_view name, std::string_view value);

// A free text (a program's messages, a page's report) with every address in
// it redacted: http(s) addresses in any letter case, percent-encoded ones
// (decoded, redacted and encoded again), and the helper's own root-relative
// addresses ("/proxy/{token}?url=..."). Line breaks stay.
std::string redact_text(std::string_view text);

// The message as log_line writes it (redacted, one line), without time stamp.
std::string prepare_log_message(std::string_view message);

// The log file's path as log_line would use it now; none when logging is off.
std::optional<std::filesystem::path> log_file_path();

}  // namespace server
