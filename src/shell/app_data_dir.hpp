// The per-user application data directory the page passes to every command as `app_data_dir`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brisvane::shell {

/// The directory named after the app identifier inside the user's data directory: XDG_DATA_HOME
/// when it is set to an absolute path, else <home>/.local/share. Fails only with no usable home.
[[nodiscard]] std::expected<std::string, std::string> resolve_app_data_dir(std::string_view xdg_data_home,
                                                                           std::string_view home);

/// The app-data directory of the current user on this platform; it need not exist.
[[nodiscard]] std::expected<std::string, std::string> app_data_dir();

}  // namespace brisvane::shell
