// The application context: configuration fixed at build time and the
// embedded user-interface files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>


struct UiAsset {
    std::string_view path;   // without leading "/", e.g. "index.html"
    std::string_view bytes;  // the file's bytes
};

struct UiAssets {
    std::span<const UiAsset> files;
};

struct Asset {
    std::string bytes;
    std::string mime;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    UiAssets assets;
};

// Builds the context. Runs once, on the context thread of start-up.
AppContext generated_context();

// The embedded file lookup: drops one trailing "/", percent-decodes, treats
// an empty path as "index.html", ignores the leading "/", then tries the
// path, the path + ".html", the path + "/index.html", and "index.html".
std::optional<Asset> lookup_asset(const UiAssets& assets, std::string_view path);

// MIME type from a file name's extension.
std::string mime_for_path(std::string_view path);
