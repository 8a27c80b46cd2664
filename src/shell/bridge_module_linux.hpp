// What the shell, the relay and the web process's bridge module (a library WebKit loads into each
// web process, bridge_module_linux.cpp) agree on.
#pragma once

#include <string_view>

#include <glib.h>

/// The window property through which the module hands the relay its function; the relay takes it
/// off the window before the page's own scripts run.
#define BRISVANE_BRIDGE_FUNCTION "__brisvaneBridge"

namespace brisvane::shell {

/// The name of the user messages that carry a batch of calls to the shell, and of their replies.
inline constexpr char bridge_message_name[] = "brisvane:calls";

/// The text of a bridge message or reply as a GVariant string, which must be UTF-8: invalid bytes
/// (a JavaScript string's lone surrogate, say) become U+FFFD.
inline GVariant* bridge_text(std::string_view text)
{
    auto const length = static_cast<gssize>(text.size());
    return g_variant_new_take_string(g_utf8_validate(text.data(), length, nullptr)
                                         ? g_strndup(text.data(), text.size())
                                         : g_utf8_make_valid(text.data(), length));
}

}  // namespace brisvane::shell
