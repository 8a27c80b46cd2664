// The Secret Service of the desktop session, asked for one stored text with a short deadline.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace brisvane::auth {

/// Whether a session bus is configured at all; without one no Secret Service can answer.
[[nodiscard]] bool session_bus_configured();

/// The text stored under the token-key schema for `location`, nothing when there is none, or why
/// the service did not answer within its deadline.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> secret_service_lookup(std::string const& location);

/// Stores `text` under the token-key schema for `location`, replacing any earlier one.
[[nodiscard]] std::expected<void, std::string> secret_service_store(std::string const& location,
                                                                    std::string const& text);

}  // namespace brisvane::auth
