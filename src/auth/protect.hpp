// Protection of token text for the current user account: one interface, one file per platform.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brisvane::auth {

/// The protected form of `text`, recoverable only by the same user on the same computer;
/// a description of the fault when the user's key cannot be obtained or the text not sealed.
[[nodiscard]] std::expected<std::string, std::string> protect_for_user(std::string_view text);

/// Whether `content` is in the protected form, decided by its fixed leading bytes alone:
/// plain UTF-8 text never starts that way.
[[nodiscard]] bool is_protected(std::string_view content);

/// The text sealed in protected `content`; a description when the user's key is missing or
/// does not fit, or the content is truncated or altered.
[[nodiscard]] std::expected<std::string, std::string> unprotect_for_user(std::string_view content);

}  // namespace brisvane::auth
