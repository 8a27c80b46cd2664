// The scripts the shell injects into the top document of the app's own page: the platform's relay,
// which alone reaches the native end, and the page-world `window.brisvane`.
#pragma once

namespace brisvane::shell {

/// Relays calls from the page's script to the native end (bridge_relay_*.cpp).
extern char const bridge_relay_script[];

/// Runs in the page world: defines `window.brisvane.invoke` and the opener's link-click rule.
extern char const page_bridge_script[];

}  // namespace brisvane::shell
