// The permission table and the opener's scope, kept free of GTK so they can be tested alone.
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

#include "shell/app_config.hpp"

namespace brisvane::shell {
namespace {

/// The grants of the `main` window on the app's origin. An entry ending in ".*" grants every
/// operation of that facility. Everything else (creating, closing, moving or resizing windows,
/// reading or writing files) is refused.
constexpr std::array<std::string_view, 27> granted_operations{
    // application identity and version
    "app.name",
    "app.version",
    "app.identifier",
    // events, images, menus, tray, resources, path utilities
    "event.*",
    "image.*",
    "menu.*",
    "tray.*",
    "resources.*",
    "path.*",
    // read-only web view queries and the developer-tools toggle
    "webview.list",
    "webview.position",
    "webview.size",
    "webview.toggle_devtools",
    // read-only window queries and the maximise toggle
    "window.is_maximized",
    "window.is_minimized",
    "window.is_fullscreen",
    "window.is_visible",
    "window.is_focused",
    "window.inner_size",
    "window.outer_size",
    "window.inner_position",
    "window.outer_position",
    "window.monitors",
    "window.scale_factor",
    "window.theme",
    "window.title",
    "window.toggle_maximize",
};

/// The opener's default set; its scope applies to all of them.
constexpr std::array<std::string_view, 2> opener_operations{"opener.open", "opener.reveal_item_in_dir"};

bool granted(std::string_view operation)
{
    auto matches = [operation](std::string_view grant) {
        if (grant.ends_with(".*")) return operation.starts_with(grant.substr(0, grant.size() - 1));
        return operation == grant;
    };
    return std::ranges::any_of(granted_operations, matches) || std::ranges::any_of(opener_operations, matches);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
           && std::ranges::equal(text.substr(0, prefix.size()), prefix,
                                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

}  // namespace

std::expected<void, std::string> check_facility_permission(Caller const& caller, std::string_view operation)
{
    if (caller.origin != app_origin) {
        return std::unexpected("The shell facility \"" + std::string{operation}
                               + "\" is not available to pages outside the application's own origin.");
    }
    if (caller.window_label != main_window.label || !granted(operation)) {
        return std::unexpected("The shell facility \"" + std::string{operation} + "\" is not allowed for the window \""
                               + std::string{caller.window_label} + "\".");
    }
    return {};
}

bool in_opener_scope(std::string_view address)
{
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (starts_with_ignoring_case(address, scheme) && address.size() > scheme.size()) return true;
    }
    return false;
}

std::string opener_scope_refusal(std::string_view address)
{
    return "The address \"" + std::string{address}
           + "\" is outside the opener's scope: only mailto:, tel:, http: and https: addresses "
             "may be opened.";
}

bool is_app_origin_address(std::string_view address)
{
    if (!address.starts_with(app_origin)) return false;
    auto rest = address.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace brisvane::shell
