// Serving the user interface: the page script that the helper puts into
// every HTML page, the page log it reports to, and the device identifier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// A JavaScript string literal of `text` for the page's inline script:
// double quotes; \" \\ \t \r \n; \u0000, and \u003c \u003e \u0026 \u2028
// \u2029 for < > & and the line and paragraph separators; \u{hex} for any
// other character that is not printable.
std::string js_quote(std::string_view text);

// The one-line page-logging script, with the placeholder LOG_URL once.
std::string_view page_log_script();

// The script inserted before the page's first "</head>": the helper prefix,
// the device statement when there is an identifier, the usual port when
// another program held it (with that program's name when known), and the
// log hooks.
std::string page_script(std::string_view proxy_prefix, const std::optional<std::string>& device);

// The usual port when the helper found it taken and runs on another one,
// so that the page can say why the saved sign-in and playlists are missing
// (they belong to the usual port's origin); 0 when it runs on its port.
// `holder`: the name of the program that holds it, when it is known (one
// of this user's); empty when not.
void set_usual_port_taken(std::uint16_t usual_port, std::string holder = {});

// The page with the page script in place of its first "</head>"; a page
// without one comes back unchanged. Invalid UTF-8 becomes U+FFFD.
std::string insert_page_script(std::string_view html, std::string_view proxy_prefix,
                               const std::optional<std::string>& device);

// insert_page_script for a page as the helper serves it: made once and
// shared by every answer of the same page and script.
std::shared_ptr<const std::string> page_with_script(std::shared_ptr<const std::string> html,
                                                    std::string_view proxy_prefix,
                                                    const std::optional<std::string>& device);

// The machine identifier, trimmed; none when unreadable or empty.
std::optional<std::string> read_device_id();
// read_device_id, computed once on first use and kept.
const std::optional<std::string>& device_id();
// Tests: where read_device_id reads from. Only effective before device_id()'s first use.
void set_machine_id_path(std::string path);

}  // namespace server
