// The loopback helper: start, listen, guard and dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"

namespace server {

constexpr std::uint16_t kHelperPort = 47130;

// What each request thread receives with its request.
struct RequestContext {
    platform::shell::AppHandle app;
    std::shared_ptr<const std::string> host;          // "127.0.0.1:{port}"
    std::shared_ptr<const std::string> proxy_prefix;  // "/proxy/{token}"
};

// What the listener thread owns.
struct HelperContext {
    platform::shell::AppHandle app;
    std::shared_ptr<const std::string> host;
    std::shared_ptr<const std::string> proxy_prefix;
    std::shared_ptr<platform::http::Server> server;
    std::uint16_t port = 0;
};

enum class Route { Proxy, Subs, Warm, Remux, Convert, PageLog, Forbidden, Demo, Asset };

// Binds 47130, else any free port; starts the listener; returns the port.
util::Result<std::uint16_t> start_helper_server(platform::shell::AppHandle app);
// Same, trying `preferred` first (0: any free port at once).
util::Result<std::uint16_t> start_helper_server_on(platform::shell::AppHandle app, std::uint16_t preferred);

[[noreturn]] void helper_listener(HelperContext ctx);
void request_worker(std::unique_ptr<platform::http::Request> req, RequestContext ctx);
void handle_request(const RequestContext& ctx, std::unique_ptr<platform::http::Request> req);

// The route table: which handler answers a path (the target before "?").
// `convert_env` says whether BRELLOWIND_CONVERT is present.
Route route_for(std::string_view path, std::string_view proxy_prefix, bool convert_env);

// A token route: the proxy prefix with "/proxy/" replaced by `segment`.
std::string token_route(std::string_view proxy_prefix, std::string_view segment);

void resume_check();
void alive_probe(std::shared_ptr<platform::http::Server> server, std::uint16_t port);

void append_hex(std::string_view bytes, std::string& out);

// A plain-text answer; write failures are ignored.
void answer_text(platform::http::Request& req, int status, std::string_view text);

// The proxy prefix of the running helper (tests, in-process tools).
std::string current_proxy_prefix();
// The server in the helper server slot, or null.
std::shared_ptr<platform::http::Server> running_helper_server();

}  // namespace server
