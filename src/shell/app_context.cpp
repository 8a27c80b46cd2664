// Building and checking the application context.
#include "shell/app_context.hpp"

#include <algorithm>

namespace brisvane::shell {

// Checks the embedded page and icon and puts them into a context, stopping with a message at the
// first fault. The overload without arguments supplies the data embedded in the executable.
std::expected<AppContext, std::string> build_app_context(std::span<const EmbeddedAsset> assets,
                                                         std::span<const std::uint8_t> window_icon)
{
    // find_exact searches by bisection and could miss existing entries in an unsorted table, so
    // this must come before the lookup below.
    if (!std::ranges::is_sorted(assets, {}, &EmbeddedAsset::path)) {
        return std::unexpected(std::string{"the embedded assets are not sorted by path"});
    }
    AppContext context{.window = main_window, .assets = AssetTable{assets}, .window_icon = {}};
    if (!context.assets.find_exact("/index.html")) {
        return std::unexpected(std::string{"the embedded assets hold no /index.html"});
    }
    // An empty icon is accepted; any other must hold 16 * 16 * 4 = 1024 bytes.
    if (!window_icon.empty() && window_icon.size() != window_icon_bytes) {
        return std::unexpected("the window icon holds " + std::to_string(window_icon.size()) + " bytes instead of "
                               + std::to_string(window_icon_bytes));
    }
    context.window_icon = window_icon;
    return context;
}

std::expected<AppContext, std::string> build_app_context()
{
    return build_app_context(embedded_assets(), embedded_window_icon());
}

}  // namespace brisvane::shell
