// The application's fixed configuration: identity, the one window, the page's origin and the
// shell facilities the page may call. Compiled in; nothing here is read at run time.
#pragma once

#include <string_view>

#include "brisvane/identity.hpp"

namespace brisvane::shell {

inline constexpr std::string_view product_name = identity::product_name;
inline constexpr std::string_view product_version = identity::version;
inline constexpr std::string_view app_identifier = identity::app_identifier;

/// The custom scheme the embedded page is served under on Linux, and the origin the page has
/// (the scheme's on Linux, a reserved .localhost name on Windows: see the top CMakeLists.txt).
inline constexpr std::string_view app_scheme = "brisvane";
inline constexpr std::string_view app_origin = identity::app_origin;
/// The address the window opens: the root of the app's origin.
inline constexpr std::string_view app_start_address = identity::app_start_address;

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int inner_width;
    int inner_height;
    bool developer_tools;
};

/// The only window, created at start.
inline constexpr WindowConfig main_window{.label = "main",
                                          .title = product_name,
                                          .inner_width = 800,
                                          .inner_height = 600,
                                          .developer_tools = true};

/// Prefix of the bridge call names that the shell answers itself.
inline constexpr std::string_view shell_call_prefix = "shell:";

}  // namespace brisvane::shell
