// What the page may call of the shell's own facilities: the grants by window label and origin,
// and the addresses the opener may hand to the desktop.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brisvane::shell {

/// Who makes a bridge call: the window's label and the origin of the calling page.
struct Caller {
    std::string_view window_label;
    std::string_view origin;
};

/// Allows a facility operation ("path.app_data_dir", "opener.open", …) for the caller, or gives
/// the sentence the call is refused with. Only the `main` window on the app's own origin holds
/// grants: the shell's default set and the opener's default set.
[[nodiscard]] std::expected<void, std::string> check_facility_permission(Caller const& caller,
                                                                         std::string_view operation);

/// Whether the opener may hand this address to the desktop: mailto:, tel:, http:// or https://.
[[nodiscard]] bool in_opener_scope(std::string_view address);

/// The sentence an out-of-scope address is refused with.
[[nodiscard]] std::string opener_scope_refusal(std::string_view address);

/// Whether the address lies within the app's own origin (scheme, host and port all equal).
[[nodiscard]] bool is_app_origin_address(std::string_view address);

}  // namespace brisvane::shell
