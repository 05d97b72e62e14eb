// Routes whose handlers are not built yet answer 501, so that the page sees
// a plain failure rather than a hang.
#include "server/handlers.hpp"
#include "server/helper.hpp"

namespace server {

namespace {
void not_built(RequestPtr req, std::string_view what) {
    answer_text(*req, 501, std::string(what) + " is not available in this build");
}
}  // namespace

void handle_proxy(const std::string&, RequestPtr req, const std::string&) { not_built(std::move(req), "The stream proxy"); }
void handle_warm(RequestPtr req, const std::string&) { not_built(std::move(req), "Warming"); }
void handle_remux(RequestPtr req, const std::string&, const std::string&, const std::string&) {
    not_built(std::move(req), "Conversion");
}
void handle_convert(RequestPtr req, const std::string&) { not_built(std::move(req), "The built-in converter"); }
void handle_subs(RequestPtr req, const std::string&) { not_built(std::move(req), "Subtitles"); }
void handle_page_log(RequestPtr req) { not_built(std::move(req), "The page log"); }
void demo_proxy(RequestPtr req, const std::string&) { not_built(std::move(req), "The demo proxy"); }

}  // namespace server
