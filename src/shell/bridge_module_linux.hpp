// What the shell, the relay and the web process's bridge module (a library WebKit loads into each
// web process, bridge_module_linux.cpp) agree on.
#pragma once

#include <string>
#include <string_view>

#include <glib.h>

/// The window property through which the module hands the relay its function; the relay takes it
/// off the window before the page's own scripts run.
#define BRISVANE_BRIDGE_FUNCTION "__brisvaneBridge"

namespace brisvane::shell {

/// The name of the user messages that carry a batch of calls to the shell, and of their replies.
inline constexpr char bridge_message_name[] = "brisvane:calls";

/// The name of the user message with which the module asks for the lane (bridge_lane_linux.hpp),
/// and of the reply that hands it over, or refuses it without a file descriptor.
inline constexpr char bridge_lane_message_name[] = "brisvane:lane";

/// The text of a bridge message or reply as it travels, which must be UTF-8: invalid bytes (a
/// JavaScript string's lone surrogate, say) become U+FFFD.
inline std::string bridge_utf8(std::string_view text)
{
    auto const length = static_cast<gssize>(text.size());
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string{text};
    gchar* valid = g_utf8_make_valid(text.data(), length);
    std::string made{valid};
    g_free(valid);
    return made;
}

/// The same as a GVariant string, for a user message.
inline GVariant* bridge_text(std::string_view text)
{
    return g_variant_new_string(bridge_utf8(text).c_str());
}

}  // namespace brisvane::shell
