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

void handle_convert(RequestPtr req, const std::string&) { not_built(std::move(req), "The built-in converter"); }

}  // namespace server
