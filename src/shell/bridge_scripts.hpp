// The scripts the shell injects into the top frame of the app's own page: the isolated-world
// relay that alone can reach the native message handler, and the page-world `window.brisvane`.
#pragma once

#include <string_view>

namespace brisvane::shell {

/// Name of the native message handler, and of the isolated script world it lives in.
inline constexpr char bridge_handler_name[] = "brisvane";
inline constexpr char bridge_world_name[] = "brisvane-bridge";

/// Runs in the isolated world: relays calls from the page world to the native handler.
extern char const bridge_relay_script[];

/// Runs in the page world: defines `window.brisvane.invoke` and the opener's link-click rule.
extern char const page_bridge_script[];

}  // namespace brisvane::shell
