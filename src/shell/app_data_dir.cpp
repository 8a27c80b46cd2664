// Resolution of the app-data directory from the user's data directory settings.
#include "shell/app_data_dir.hpp"

#include "shell/app_config.hpp"

namespace brisvane::shell {

std::expected<std::string, std::string> resolve_app_data_dir(std::string_view xdg_data_home, std::string_view home)
{
    std::string base;
    // Relative values of XDG_DATA_HOME are invalid by the XDG base-directory rules: ignore them.
    if (xdg_data_home.starts_with('/')) {
        base = xdg_data_home;
    } else if (home.starts_with('/')) {
        base = std::string{home};
        while (base.size() > 1 && base.ends_with('/'))
            base.pop_back();
        base += base == "/" ? ".local/share" : "/.local/share";
    } else {
        return std::unexpected(
            std::string{"The app-data directory cannot be resolved: the user has no home directory."});
    }
    while (base.size() > 1 && base.ends_with('/'))
        base.pop_back();
    if (base != "/") base += '/';
    return base + std::string{app_identifier};
}

}  // namespace brisvane::shell
