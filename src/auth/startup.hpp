// The sign-in status check, the renewal of the access token from the refresh token, and the one
// operation through which commands obtain their access token.
#pragma once

#include <coroutine>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core.hpp"
#include "lib/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::auth {

/// Lets renewals for one app-data directory that run at the same time share one exchange, and
/// keeps a renewal that began before a sign-in or sign-out from joining later callers or from
/// writing its stale token over the new state.
class RenewalBoard {
public:
    using Outcome = std::expected<std::string, std::string>;

    struct Renewal {
        std::optional<Outcome> outcome;
        std::vector<std::coroutine_handle<>> waiters;
        std::uint64_t generation = 0;
    };

    /// A sign-in or sign-out is about to replace the token files of `dir`.
    void tokens_replaced(std::string const& dir);

    // Used by the renewal itself.
    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Renewal>> m_in_flight;
    std::unordered_map<std::string, std::uint64_t> m_generation;
};

/// Reads refresh.txt, exchanges it and stores the new access token; failures as display text.
/// A renewal of the same directory already under way is joined instead of starting another.
[[nodiscard]] Task<std::expected<std::string, std::string>> renew_access_token(CommandContext& context,
                                                                               std::string dir);

/// jwt.txt while its `exp` lies ahead, otherwise a renewal. Failure texts pass on unchanged.
[[nodiscard]] Task<std::expected<std::string, std::string>> current_access_token(CommandContext& context,
                                                                                 std::string dir);

/// Command: true when refresh.txt can be exchanged (and the new access token is stored).
[[nodiscard]] Task<CommandResult> check_sign_in_status(CommandContext& context, std::string app_data_dir);

}  // namespace brisvane::auth
