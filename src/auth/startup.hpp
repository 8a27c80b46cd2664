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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/token_store.hpp"
#include "runtime/command_result.hpp"
#include "runtime/task.hpp"
#include "services/service_error.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::auth {

/// Lets renewals for one app-data directory that run at the same time share one exchange, and
/// keeps a renewal that began before a sign-in or sign-out from being joined afterwards or from
/// writing its stale token over the new state.
class RenewalBoard {
public:
    using Outcome = std::expected<std::string, std::string>;
    struct Renewal;  ///< one exchange under way, shared by its callers

    struct Entry {
        std::shared_ptr<Renewal> renewal;
        bool leads;  ///< the caller runs the exchange; otherwise it waits for the leader's outcome
    };
    /// Joins the renewal of `dir` under way, or opens one for the caller to lead.
    [[nodiscard]] Entry join_or_open(std::string const& dir);

    /// Stores the renewed token, unless a sign-in or sign-out has touched `dir` since `renewal`
    /// was opened, or refresh.txt no longer holds `refresh_token` (another process signed in or
    /// out): then nothing is written, the files belong to the newer state.
    [[nodiscard]] std::expected<void, ServiceError> store_if_current(std::string const& dir, Renewal const& renewal,
                                                                     std::string_view refresh_token,
                                                                     std::string_view access_token);

    /// How many sign-ins and sign-outs have touched `dir`: a token obtained after reading this
    /// is stored with store_if_unchanged, so a sign-out meanwhile is not undone.
    [[nodiscard]] std::uint64_t generation(std::string const& dir);
    [[nodiscard]] std::expected<void, ServiceError> store_if_unchanged(std::string const& dir, std::uint64_t generation,
                                                                       std::string_view refresh_token,
                                                                       std::string_view access_token);

    /// Records the leader's outcome and closes the renewal; returns the callers to resume.
    [[nodiscard]] std::vector<std::coroutine_handle<>> close(std::string const& dir,
                                                             std::shared_ptr<Renewal> const& renewal,
                                                             Outcome const& outcome);

    /// Queues `waiter` for the renewal's outcome; false when the outcome is already in.
    [[nodiscard]] bool wait_for(Renewal& renewal, std::coroutine_handle<> waiter);
    [[nodiscard]] Outcome outcome_of(Renewal const& renewal);

    /// How many sign-outs of `dir` this process has run: a sign-in reads it when it begins.
    [[nodiscard]] std::uint64_t sign_outs(std::string const& dir);

    /// Runs a sign-in's `store` of both token files in one step with counting it, unless a
    /// sign-out of `dir` has run here since the sign-in read `sign_outs_at_start`: that sign-out
    /// wins (overtaken). No renewal opened before the store is joined or stores after it.
    template <typename Store>
    auto store_sign_in(std::string const& dir, std::uint64_t sign_outs_at_start, Store store) -> decltype(store())
    {
        std::lock_guard lock(m_mutex);
        count_replacement(dir);
        if (m_sign_outs[dir] != sign_outs_at_start) return Stored::overtaken;
        return store();
    }

    /// Runs a sign-out's `removal` of the token files of `dir` in one step with counting it: no
    /// renewal can open in between, read a refresh token that the removal deletes, and store its
    /// access token after it; no sign-in under way stores after it.
    template <typename Removal>
    auto sign_out(std::string const& dir, Removal removal)
    {
        std::lock_guard lock(m_mutex);
        count_replacement(dir);
        ++m_sign_outs[dir];
        return removal();
    }

private:
    void count_replacement(std::string const& dir);

    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Renewal>> m_in_flight;
    std::unordered_map<std::string, std::uint64_t> m_generation;
    std::unordered_map<std::string, std::uint64_t> m_sign_outs;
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
