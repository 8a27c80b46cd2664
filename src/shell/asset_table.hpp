// The page's files embedded in the executable: Brotli-compressed contents looked up by absolute
// path, with the fallback to the host document that client-side routes rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brisvane::shell {

struct EmbeddedAsset {
    std::string_view path;  ///< absolute key, e.g. "/index.html"
    std::string_view content_type;  ///< e.g. "text/javascript"
    std::span<const std::uint8_t> compressed;  ///< Brotli stream
    std::size_t size;  ///< decompressed size in bytes
    std::string_view script_hash;  ///< "'sha256-…'" for scripts, empty otherwise
};

/// A read-only view of the embedded assets, sorted by path.
class AssetTable {
public:
    explicit AssetTable(std::span<const EmbeddedAsset> sorted_assets) : m_assets(sorted_assets) { }

    /// The asset stored under exactly this key, or null.
    [[nodiscard]] EmbeddedAsset const* find_exact(std::string_view key) const;

    /// The asset a request path resolves to: one trailing "/" dropped, empty means
    /// "/index.html"; then the key, key + ".html", key + "/index.html", else "/index.html".
    /// Null only when even "/index.html" is missing.
    [[nodiscard]] EmbeddedAsset const* resolve(std::string_view request_path) const;

    [[nodiscard]] std::span<const EmbeddedAsset> assets() const { return m_assets; }

private:
    std::span<const EmbeddedAsset> m_assets;
};

/// The asset's content, decompressed; fails on a corrupt stream or a size mismatch.
[[nodiscard]] std::expected<std::string, std::string> decompress(EmbeddedAsset const& asset);

/// The content type the page's files are served with, chosen by file extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

/// The assets compiled into this executable and the raw 16×16 RGBA window icon (empty if none).
[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();
[[nodiscard]] std::span<const std::uint8_t> embedded_window_icon();

}  // namespace brisvane::shell
