// The app-data directory on Linux: the XDG data directory, with the password database's home as
// the last resort when HOME is unset.
#include "shell/app_data_dir.hpp"

#include <cstdlib>

#include <glib.h>

namespace brisvane::shell {

std::expected<std::string, std::string> app_data_dir()
{
    char const* xdg = std::getenv("XDG_DATA_HOME");
    char const* home = std::getenv("HOME");
    return resolve_app_data_dir(xdg ? xdg : "", home && *home ? home : g_get_home_dir());
}

}  // namespace brisvane::shell
