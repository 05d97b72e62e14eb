/*
 * Builds the fixed application context and serves the embedded interface files. A request path is
 * resolved against the table with fallbacks, the chosen entry's Brotli bytes are decompressed, and
 * a MIME type comes from the entry's own path, not the request's. lookup_asset decompresses on
 * every call. AssetCache keeps one shared decompressed copy per table entry, keyed by the entry's
 * address and guarded by a mutex.
 */
#include "context.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/url.hpp"

namespace {

// Case-sensitive, so "logo.PNG" gets no image type from mime_for_path.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `path` has no leading "/"; the table's paths have one.
const UiAsset* find(const UiAssets& assets, std::string_view path) {
    // A linear scan where the first match wins; for example, "app.js" matches the entry "/app.js".
    for (const auto& f : assets.files)
        if (f.path.size() == path.size() + 1 && f.path[0] == '/' && f.path.substr(1) == path) return &f;
    return nullptr;
}

// Uses a fresh decoder per call and hands it the whole input at once. If the data stops before the
// stream ends, the decoder asks for more input, which the final return turns into a failure.
std::optional<std::string> decompress(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> buf;
    std::size_t avail_in = compressed.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    for (;;) {
        std::size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
        // The 64 KiB buffer was filled and appended, so the loop reuses it for the next piece.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // corrupt, or the data ended early
    }
}

}  // namespace

AppContext generated_context() {
    AppContext ctx;
    ctx.product_name = "Quorvellan";
    ctx.version = "0.1.0";
    ctx.identifier = "com.quorvellan.mac";
    ctx.description = "Quorvellan for Mac, iPhone and Android";
    ctx.package_name = "brellowind";
    ctx.frontend_dist = "../../orlet-player/dist";
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.png"};
    ctx.external_binaries = {"binaries/ffmpeg"};
    ctx.shell_facilities = {"core", "opener"};
    ctx.assets = embedded_ui_assets();
    return ctx;
}

// Suffixes are tested in order and the first match decides; any unknown extension gets the generic
// binary type.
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

namespace {

// The table's file for a path, with the lookup's fallbacks.
const UiAsset* resolve(const UiAssets& assets, std::string_view raw) {
    // Only one trailing "/" is dropped, and this happens before decoding. For example, "/docs/"
    // becomes "docs" and then tries "docs", "docs.html", "docs/index.html" and "index.html".
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = platform::url::percent_decode(raw);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const UiAsset* f = find(assets, path);
    if (!f) f = find(assets, path + ".html");
    if (!f) f = find(assets, path + "/index.html");
    // Because of this final fallback, a null result means the table has no "/index.html".
    if (!f) f = find(assets, "index.html");
    return f;
}

}  // namespace

std::optional<Asset> lookup_asset(const UiAssets& assets, std::string_view raw) {
    const UiAsset* f = resolve(assets, raw);
    if (!f) return std::nullopt;
    auto bytes = decompress(f->compressed);
    // A corrupt entry fails the lookup outright; the other fallbacks are not tried.
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), mime_for_path(f->path)};
}

std::optional<SharedAsset> AssetCache::lookup(const UiAssets& assets, std::string_view path) {
    const UiAsset* f = resolve(assets, path);
    if (!f) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        // A hit shares the stored string instead of copying its bytes.
        if (auto it = files_.find(f); it != files_.end()) return SharedAsset{it->second, mime_for_path(f->path)};
    }
    // Decompressed outside the lock; of two first users, the first kept wins.
    auto bytes = decompress(f->compressed);
    if (!bytes) return std::nullopt;
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    std::lock_guard lock(mutex_);
    // If another thread stored the entry first, emplace keeps that copy, and this thread's copy is
    // freed when `shared` goes out of scope.
    auto [it, added] = files_.emplace(f, std::move(shared));
    return SharedAsset{it->second, mime_for_path(f->path)};
}
