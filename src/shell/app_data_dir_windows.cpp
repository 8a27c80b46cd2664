// The app-data directory on Windows: the user's roaming application data folder.
#include "shell/app_data_dir.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "shell/app_config.hpp"
#include "shell/webview2_windows.hpp"

namespace brisvane::shell {

// Asks Windows for the user's roaming folder and appends a backslash and the app identifier, or
// returns a message when the lookup fails.
std::expected<std::string, std::string> app_data_dir()
{
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
        // The caller must free the buffer even after a failure; CoTaskMemFree ignores null.
        CoTaskMemFree(folder);
        return std::unexpected(
            std::string{"The app-data directory cannot be resolved: the user has no application data folder."});
    }
    return webview2::take_string(folder) + '\\' + std::string{app_identifier};
}

}  // namespace brisvane::shell
