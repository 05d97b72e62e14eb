// The application context: configuration fixed at build time and the
// embedded user-interface files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


struct UiAsset {
    std::string_view path;        // root-relative, e.g. "/index.html"
    std::string_view compressed;  // the file's bytes, Brotli-compressed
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
    std::string description;
    std::string package_name;             // the executable's name
    std::vector<std::string> authors;
    std::string frontend_dist;            // the web build, relative to native/src/ (the repository's orlet-player/dist)
    std::vector<std::string> bundle_icons;        // relative to native/
    std::vector<std::string> external_binaries;   // shipped next to the executable
    std::optional<std::string> content_security_policy;
    std::vector<std::string> shell_facilities;
    std::vector<std::string> capabilities;  // none: the page talks to the program only over HTTP
    UiAssets assets;
};

// Builds the context. Runs once, on the context thread of start-up.
AppContext generated_context();

// The table generated from the web build.
UiAssets embedded_ui_assets();

// The embedded file lookup: drops one trailing "/", percent-decodes, treats
// an empty path as "index.html", ignores the leading "/", then tries the
// path, the path + ".html", the path + "/index.html", and "index.html".
// Gives the decompressed bytes.
std::optional<Asset> lookup_asset(const UiAssets& assets, std::string_view path);

// A file as answers send it: one decompressed copy, shared by every answer.
struct SharedAsset {
    std::shared_ptr<const std::string> bytes;
    std::string mime;
};

// The decompressed files of one table, each made on first use and kept:
// a client that reads slowly holds a share of the one copy, not its own.
// The table's size bounds it. Safe to use from any thread.
class AssetCache {
public:
    // As lookup_asset, with the bytes shared.
    std::optional<SharedAsset> lookup(const UiAssets& assets, std::string_view path);

private:
    std::mutex mutex_;
    std::map<const UiAsset*, std::shared_ptr<const std::string>> files_;
};

// MIME type from a file name's extension.
std::string mime_for_path(std::string_view path);
