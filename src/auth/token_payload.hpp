// The local expiry check of an access token: only the payload's `exp` claim is looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brisvane::auth {

/// Whether the token's `exp` lies at or before the current second of the system clock;
/// a failure text when the token has no usable `exp` or the clock reads before 1970.
[[nodiscard]] std::expected<bool, std::string> token_expired(std::string_view token);

/// Decodes base64 text whose length is a multiple of four, accepting only what a canonical
/// encoder with the URL-safe alphabet writes: padding only to complete the last group, one or two
/// "=" at most, and zero bits left over in the last character; otherwise a description.
[[nodiscard]] std::expected<std::string, std::string> decode_base64url_strict(std::string_view text);

/// The same check against a given clock reading (seconds since 1970, or the clock's failure).
[[nodiscard]] std::expected<bool, std::string> token_expired_at(std::string_view token,
                                                                std::expected<std::int64_t, std::string> now);

}  // namespace brisvane::auth
