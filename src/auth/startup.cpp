// Sign-in status check, renewal and the access token provider, with shared renewals.
#include "auth/startup.hpp"

#include "auth/command_context.hpp"
#include "auth/token_payload.hpp"
#include "auth/token_store.hpp"
#include "services/account.hpp"

namespace brisvane::auth {
namespace {

using Outcome = RenewalBoard::Outcome;

/// Suspends a caller until the renewal it joined has its outcome (or not at all if it has).
class JoinRenewal {
public:
    JoinRenewal(RenewalBoard& board, std::shared_ptr<RenewalBoard::Renewal> renewal)
            : m_board(board), m_renewal(std::move(renewal))
    {
    }
    // Finding out whether the outcome is in takes the board's mutex, so that check is left to
    // await_suspend.
    bool await_ready() const noexcept { return false; }
    // False resumes the caller at once. After true, another thread may already have resumed the
    // coroutine and destroyed this awaiter, so nothing here may touch members once wait_for has
    // returned.
    bool await_suspend(std::coroutine_handle<> waiter) { return m_board.wait_for(*m_renewal, waiter); }
    Outcome await_resume() { return m_board.outcome_of(*m_renewal); }

private:
    RenewalBoard& m_board;
    // Shared ownership keeps the outcome readable after the board has dropped the renewal from its
    // map.
    std::shared_ptr<RenewalBoard::Renewal> m_renewal;
};

/// The exchange as the renewal's leader runs it.
Task<Outcome> lead_renewal(CommandContext& context, std::string dir, std::shared_ptr<RenewalBoard::Renewal> renewal)
{
    // Read only after join_or_open has noted the generation, so a sign-in or sign-out landing in
    // between makes the later store a no-op.
    auto refresh_token = read_refresh_token(dir);
    if (!refresh_token) co_return std::unexpected(refresh_token.error());
    auto access_token = co_await exchange_refresh_token(context.services, *refresh_token);
    if (!access_token) co_return std::unexpected(access_token.error().display());
    // A skipped store counts as success too, so the leader and its waiters still receive the new
    // token although it was not written.
    if (auto stored = context.renewals.store_if_current(dir, *renewal, *refresh_token, *access_token); !stored)
        co_return std::unexpected(stored.error().display());
    co_return std::move(*access_token);
}

}  // namespace

// The board's mutex guards outcome and waiters; generation is set before the renewal is shared and
// stays fixed from then on.
struct RenewalBoard::Renewal {
    std::uint64_t generation = 0;
    std::optional<Outcome> outcome;
    std::vector<std::coroutine_handle<>> waiters;
};

RenewalBoard::Entry RenewalBoard::join_or_open(std::string const& dir)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_in_flight.find(dir); found != m_in_flight.end()) return {found->second, false};
    auto renewal = std::make_shared<Renewal>();
    // The first use of a directory creates its count at 0.
    renewal->generation = m_generation[dir];
    m_in_flight.emplace(dir, renewal);
    return {renewal, true};
}

std::expected<void, ServiceError> RenewalBoard::store_if_current(std::string const& dir, Renewal const& renewal,
                                                                 std::string_view refresh_token,
                                                                 std::string_view access_token)
{
    return store_if_unchanged(dir, renewal.generation, refresh_token, access_token);
}

std::uint64_t RenewalBoard::generation(std::string const& dir)
{
    std::lock_guard lock(m_mutex);
    return m_generation[dir];
}

std::expected<void, ServiceError> RenewalBoard::store_if_unchanged(std::string const& dir, std::uint64_t generation,
                                                                   std::string_view refresh_token,
                                                                   std::string_view access_token)
{
    // Held across the write, so a sign-in or sign-out here cannot slip in between check and
    // store; the token lock beneath keeps other processes' out.
    std::lock_guard lock(m_mutex);
    // With a renewal opened at generation 4, a sign-out raises the count to 5, and the late token
    // is dropped without an error.
    if (m_generation[dir] != generation) return {};
    if (auto stored = store_renewed_access_token(dir, refresh_token, access_token); !stored)
        return std::unexpected(stored.error());
    return {};
}

std::vector<std::coroutine_handle<>> RenewalBoard::close(std::string const& dir,
                                                         std::shared_ptr<Renewal> const& renewal,
                                                         Outcome const& outcome)
{
    std::lock_guard lock(m_mutex);
    // The entry may belong to a newer renewal: if a sign-in removed this one from the map and
    // another was opened since, erasing by directory alone would stop callers from joining the
    // newer one.
    if (auto found = m_in_flight.find(dir); found != m_in_flight.end() && found->second == renewal)
        m_in_flight.erase(found);
    // Setting the outcome and taking the waiters under one lock means a caller is either in the
    // returned list or sees the outcome in wait_for; none is left suspended.
    renewal->outcome = outcome;
    return std::exchange(renewal->waiters, {});
}

bool RenewalBoard::wait_for(Renewal& renewal, std::coroutine_handle<> waiter)
{
    std::lock_guard lock(m_mutex);
    if (renewal.outcome) return false;
    renewal.waiters.push_back(waiter);
    return true;
}

RenewalBoard::Outcome RenewalBoard::outcome_of(Renewal const& renewal)
{
    std::lock_guard lock(m_mutex);
    // Requires a recorded outcome: callers get here after wait_for returned false or after close
    // handed back their handle.
    return *renewal.outcome;
}

// Kept apart from the generation, which sign-ins raise as well: of two overlapping sign-ins,
// neither counts as overtaken by the other.
std::uint64_t RenewalBoard::sign_outs(std::string const& dir)
{
    std::lock_guard lock(m_mutex);
    return m_sign_outs[dir];
}

// The caller must already hold m_mutex, as store_sign_in and sign_out do; locking it again here
// would deadlock.
void RenewalBoard::count_replacement(std::string const& dir)
{
    ++m_generation[dir];
    m_in_flight.erase(dir);
}

Task<Outcome> renew_access_token(CommandContext& context, std::string dir)
{
    auto entry = context.renewals.join_or_open(dir);
    if (!entry.leads) co_return co_await JoinRenewal(context.renewals, entry.renewal);
    auto outcome = co_await lead_renewal(context, dir, entry.renewal);
    // Waiters resume as pool tasks, after close has released the mutex that each of them takes
    // again in outcome_of.
    for (auto waiter : context.renewals.close(dir, entry.renewal, outcome))
        context.pool.post([waiter] { waiter.resume(); });
    co_return outcome;
}

Task<Outcome> current_access_token(CommandContext& context, std::string dir)
{
    auto stored = read_access_token(dir);
    if (stored) {
        // Only a token positively known to be unexpired is returned without a renewal.
        auto expired = token_expired(*stored);
        if (expired && !*expired) co_return std::move(*stored);
        // Expired, or no usable `exp`: renew either way.
    } else if (stored.error().kind == AccessTokenUnreadable::Kind::failed) {
        co_return std::unexpected(stored.error().description);
    }
    co_return co_await renew_access_token(context, std::move(dir));
}

// Runs its own exchange without joining a renewal. A failed read or exchange answers "false"; only
// a failed store is an error.
Task<CommandResult> check_sign_in_status(CommandContext& context, std::string app_data_dir)
{
    // Taken before the refresh token is read: in the other order, an old token could be paired
    // with the count of a newer sign-in and pass the generation check.
    auto generation = context.renewals.generation(app_data_dir);
    auto refresh_token = read_refresh_token(app_data_dir);
    if (!refresh_token) co_return "false";
    auto access_token = co_await exchange_refresh_token(context.services, *refresh_token);
    if (!access_token) co_return "false";
    // A sign-out or sign-in while the exchange was under way owns the files now.
    if (auto stored = context.renewals.store_if_unchanged(app_data_dir, generation, *refresh_token, *access_token);
        !stored)
        co_return std::unexpected(stored.error().display());
    // Also reached when the store was skipped because the files had changed hands.
    co_return "true";
}

}  // namespace brisvane::auth
