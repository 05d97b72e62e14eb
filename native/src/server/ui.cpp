#include "server/handlers.hpp"
#include "server/helper.hpp"

namespace server {

void serve_asset(const RequestContext& ctx, RequestPtr req, const std::string& path) {
    const std::string lookup = path == "/" ? "/index.html" : path;
    auto asset = ctx.app.asset(lookup);
    if (!asset) asset = ctx.app.asset("/index.html");
    if (!asset) {
        answer_text(*req, 404, "Not found");
        return;
    }
    req->respond(200, {{"Content-Type", asset->mime}, {"Cache-Control", "no-cache"}}, asset->bytes);
}

}  // namespace server
