// The two token files in the app-data directory: the only state the core keeps between runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "services/service_error.hpp"

namespace brisvane::auth {

/// Why read_access_token found no token: the file could not be opened at all, or it opened
/// but its content could not be read as text (with the I/O error's description).
struct AccessTokenUnreadable {
    enum class Kind { absent, failed };
    Kind kind;
    std::string description;  ///< empty for absent
};

/// jwt.txt's token text, exactly as stored.
[[nodiscard]] std::expected<std::string, AccessTokenUnreadable> read_access_token(std::string_view dir);

/// refresh.txt's token text, or the I/O error's description with no prefix.
[[nodiscard]] std::expected<std::string, std::string> read_refresh_token(std::string_view dir);

/// Replaces jwt.txt with the token, protected for the current user; File errors as tabled.
[[nodiscard]] std::expected<void, ServiceError> store_access_token(std::string_view dir, std::string_view token);

/// Replaces refresh.txt with the token, protected for the current user; File errors as tabled.
[[nodiscard]] std::expected<void, ServiceError> store_refresh_token(std::string_view dir, std::string_view token);

/// Deletes jwt.txt before a sign-in stores its new refresh token, so that no access token of an
/// earlier sign-in can outlive it: the next command then renews from the new refresh token. A
/// missing file is no failure; another is a File error with jwt.txt's write message.
[[nodiscard]] std::expected<void, ServiceError> discard_access_token(std::string_view dir);

/// Creates the directory if needed, deletes refresh.txt, then jwt.txt; stops at the first failure
/// with the I/O error's description.
[[nodiscard]] std::expected<void, std::string> remove_tokens(std::string_view dir);

}  // namespace brisvane::auth
