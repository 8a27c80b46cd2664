// Lookup and fallback of the embedded page assets, and their content types.
#include "shell/asset_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brisvane::shell {

// Finds the asset for a request path by bisection over entries sorted by path, and derives a
// content type from a path's extension. resolve tries several keys through find_exact before it
// settles for the index page.
EmbeddedAsset const* AssetTable::find_exact(std::string_view key) const
{
    auto it = std::ranges::lower_bound(m_assets, key, {}, &EmbeddedAsset::path);
    return it != m_assets.end() && it->path == key ? &*it : nullptr;
}

EmbeddedAsset const* AssetTable::resolve(std::string_view request_path) const
{
    std::string key{request_path};
    // Only one slash is removed: "/about/" becomes "/about", and "/" becomes empty and so the
    // index page.
    if (key.ends_with('/')) key.pop_back();
    if (key.empty()) key = "/index.html";
    // The exact name wins: "/about" is tried first, then "/about.html", then "/about/index.html".
    for (auto suffix : {"", ".html", "/index.html"}) {
        if (auto const* asset = find_exact(key + suffix)) return asset;
    }
    return find_exact("/index.html");
}

std::string_view content_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
    }};
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Searching only the last segment keeps a dot in a directory from counting: "/v1.2/readme" has
    // no extension, while "/app.min.js" gives ".js".
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = name.substr(dot);
        for (auto [known, type] : types) {
            // Only the path's side is lowered, so ".PNG" matches ".png" but the table's own
            // extensions must be lower case.
            if (std::ranges::equal(ext, known,
                                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

}  // namespace brisvane::shell
