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

/// Whether refresh.txt is there (as a file that opens), without unsealing it: what a sign-in
/// notes when it begins, for store_sign_in.
[[nodiscard]] bool has_refresh_token(std::string_view dir);

/// Replaces jwt.txt with the token, protected for the current user; File errors as tabled.
[[nodiscard]] std::expected<void, ServiceError> store_access_token(std::string_view dir, std::string_view token);

/// Replaces refresh.txt with the token, protected for the current user; File errors as tabled.
[[nodiscard]] std::expected<void, ServiceError> store_refresh_token(std::string_view dir, std::string_view token);

/// Deletes jwt.txt before a sign-in stores its new refresh token, so that no access token of an
/// earlier sign-in can outlive it: the next command then renews from the new refresh token. A
/// missing file is no failure; another is a File error with jwt.txt's write message.
[[nodiscard]] std::expected<void, ServiceError> discard_access_token(std::string_view dir);

// The steps below change the pair, each as one step under the directory's token lock
// (token_lock.hpp), so that no thread or process sees or leaves half of one.

/// Whether the step changed the files, or found them changed in a way that makes it moot.
enum class Stored { stored, overtaken };

/// A sign-in's pair: jwt.txt discarded, refresh.txt stored, then jwt.txt (so that a kill between
/// the stores leaves the new refresh token to renew from, never an earlier user's access token).
/// When `signed_in_at_start` and refresh.txt is gone now, a sign-out landed while the sign-in was
/// under way; it wins and nothing is stored (overtaken). A sign-in that overtakes another's store
/// simply replaces both files: the last to store wins.
[[nodiscard]] std::expected<Stored, ServiceError> store_sign_in(std::string_view dir, bool signed_in_at_start,
                                                                std::string_view refresh_token,
                                                                std::string_view access_token);

/// A renewed access token, stored only while refresh.txt still holds `refresh_token`, the one it
/// was exchanged for: after a sign-out or another user's sign-in, in this process or another,
/// it belongs to nobody here (overtaken).
[[nodiscard]] std::expected<Stored, ServiceError> store_renewed_access_token(std::string_view dir,
                                                                             std::string_view refresh_token,
                                                                             std::string_view access_token);

/// Creates the directory if needed, deletes refresh.txt, then jwt.txt; stops at the first failure
/// with the I/O error's description.
[[nodiscard]] std::expected<void, std::string> remove_tokens(std::string_view dir);

}  // namespace brisvane::auth
