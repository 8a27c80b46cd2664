// What the shell, the page's transport and the web process's bridge module (a library WebKit loads
// into each web process, bridge_module_linux.cpp) agree on.
#pragma once

/// The window property through which the module hands the page's transport its function; the
/// transport takes it off the window before the page's own scripts run.
#define BRISVANE_BRIDGE_FUNCTION "__brisvaneBridge"

namespace brisvane::shell {

/// The name of the user messages that carry a batch of calls to the shell, and of their replies.
inline constexpr char bridge_message_name[] = "brisvane:calls";

}  // namespace brisvane::shell
