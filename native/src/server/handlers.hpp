// The handlers of the helper's route table. Each takes the request (owned:
// it answers it) and what the route table gives it.
#pragma once

#include <memory>
#include <string>

#include "platform/http_server.hpp"

namespace server {

struct RequestContext;
using RequestPtr = std::unique_ptr<platform::http::Request>;

// Stream proxy.
void handle_proxy(const std::string& proxy_prefix, RequestPtr req, const std::string& target);
// Ends prefetch.
void handle_warm(RequestPtr req, const std::string& target);
// Conversion by FFmpeg.
void handle_remux(RequestPtr req, const std::string& target, const std::string& host, const std::string& proxy_prefix);
// Conversion by the built-in converter.
void handle_convert(RequestPtr req, const std::string& target);
// Subtitle side files.
void handle_subs(RequestPtr req, const std::string& target);
// Page reports.
void handle_page_log(RequestPtr req);
// Development web server.
void demo_proxy(RequestPtr req, const std::string& target);
// The embedded user interface.
void serve_asset(const RequestContext& ctx, RequestPtr req, const std::string& path);

}  // namespace server
