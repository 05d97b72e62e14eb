#include "context.hpp"

#include "platform/url.hpp"

namespace {

// Stands in for the web bundle until it is embedded.
constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Quorvellan</title>"
    "<style>html,body{height:100%;margin:0;background:#0b0d12;color:#e8eaf0;"
    "font-family:sans-serif}body{display:flex;align-items:center;justify-content:center}"
    ".mark{font-size:48px;font-weight:600;letter-spacing:.04em}"
    ".mark span{color:#7c5cff}</style></head>"
    "<body><div id=\"root\"><div class=\"mark\">Quor<span>vellan</span></div></div></body></html>\n";

constexpr UiAsset kFiles[] = {
    {"index.html", kPlaceholderPage},
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const UiAsset* find(const UiAssets& assets, std::string_view path) {
    for (const auto& f : assets.files)
        if (f.path == path) return &f;
    return nullptr;
}

}  // namespace

AppContext generated_context() {
    AppContext ctx;
    ctx.product_name = "Quorvellan";
    ctx.version = "0.1.0";
    ctx.identifier = "com.quorvellan.mac";
    ctx.assets = UiAssets{kFiles};
    return ctx;
}

std::string mime_for_path(std::string_view path) {
    if (ends_with(path, ".html") || ends_with(path, ".htm")) return "text/html";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".ttf")) return "application/font-sfnt";
    if (ends_with(path, ".json")) return "application/json";
    return "application/octet-stream";
}

std::optional<Asset> lookup_asset(const UiAssets& assets, std::string_view raw) {
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = platform::url::percent_decode(raw);
    if (path.empty()) path = "index.html";
    else if (path[0] == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const UiAsset* f = find(assets, path);
    if (!f) f = find(assets, path + ".html");
    if (!f) f = find(assets, path + "/index.html");
    if (!f) f = find(assets, "index.html");
    if (!f) return std::nullopt;
    return Asset{std::string(f->bytes), mime_for_path(f->path)};
}
