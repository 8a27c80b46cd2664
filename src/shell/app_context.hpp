// The application context: the compiled-in configuration with the embedded page and window icon,
// built once at start and owned by the shell from then on.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "shell/app_config.hpp"
#include "shell/asset_table.hpp"

namespace brisvane::shell {

struct AppContext {
    WindowConfig window;
    AssetTable assets;
    std::span<const std::uint8_t> window_icon;  ///< 16×16 RGBA, or empty for the toolkit's default
};

inline constexpr int window_icon_side = 16;
inline constexpr std::size_t window_icon_bytes = window_icon_side * window_icon_side * 4;

/// Builds the context from the given assets and icon; fails when the assets hold no
/// "/index.html" (every path of the origin falls back to it) or the icon is malformed.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(std::span<const EmbeddedAsset> assets,
                                                                       std::span<const std::uint8_t> window_icon);

/// The context of this executable, from what was embedded at build time.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context();

}  // namespace brisvane::shell
