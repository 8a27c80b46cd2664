// Sign-in status check, renewal and the access token provider, with shared renewals.
#include "auth/startup.hpp"

#include "auth/token_payload.hpp"
#include "auth/token_store.hpp"
#include "lib/command_context.hpp"
#include "services/account.hpp"

namespace brisvane::auth {
namespace {

using Outcome = RenewalBoard::Outcome;

/// Suspends a caller until the renewal it joined has its outcome (or returns at once if it has).
class JoinRenewal {
public:
    JoinRenewal(RenewalBoard& board, std::shared_ptr<RenewalBoard::Renewal> renewal)
        : m_board(board), m_renewal(std::move(renewal))
    {
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter)
    {
        std::lock_guard lock(m_board.m_mutex);
        if (m_renewal->outcome)
            return false;
        m_renewal->waiters.push_back(waiter);
        return true;
    }
    Outcome await_resume()
    {
        std::lock_guard lock(m_board.m_mutex);
        return *m_renewal->outcome;
    }

private:
    RenewalBoard& m_board;
    std::shared_ptr<RenewalBoard::Renewal> m_renewal;
};

/// The renewal as its first caller runs it: the new token is stored only if no sign-in or
/// sign-out has replaced the token files since the renewal began.
Task<Outcome> lead_renewal(CommandContext& context, std::string dir, std::uint64_t generation)
{
    auto refresh_token = read_refresh_token(dir);
    if (!refresh_token)
        co_return std::unexpected(refresh_token.error());
    auto access_token = co_await exchange_refresh_token(context.services, std::move(*refresh_token));
    if (!access_token)
        co_return std::unexpected(access_token.error().display());
    auto& board = context.renewals;
    std::lock_guard lock(board.m_mutex);
    if (board.m_generation[dir] == generation) {
        if (auto stored = store_access_token(dir, *access_token); !stored)
            co_return std::unexpected(stored.error().display());
    }
    co_return std::move(*access_token);
}

}  // namespace

Task<Outcome> renew_access_token(CommandContext& context, std::string dir)
{
    auto& board = context.renewals;
    std::shared_ptr<RenewalBoard::Renewal> renewal;
    bool joined = false;
    {
        std::lock_guard lock(board.m_mutex);
        auto found = board.m_in_flight.find(dir);
        if (found != board.m_in_flight.end()) {
            renewal = found->second;
            joined = true;
        } else {
            renewal = std::make_shared<RenewalBoard::Renewal>();
            renewal->generation = board.m_generation[dir];
            board.m_in_flight.emplace(dir, renewal);
        }
    }
    if (joined)
        co_return co_await JoinRenewal(board, renewal);

    auto outcome = co_await lead_renewal(context, dir, renewal->generation);
    std::vector<std::coroutine_handle<>> waiters;
    {
        std::lock_guard lock(board.m_mutex);
        auto found = board.m_in_flight.find(dir);
        if (found != board.m_in_flight.end() && found->second == renewal)
            board.m_in_flight.erase(found);
        renewal->outcome = outcome;
        waiters.swap(renewal->waiters);
    }
    for (auto waiter : waiters)
        context.pool.post([waiter] { waiter.resume(); });
    co_return outcome;
}

void RenewalBoard::tokens_replaced(std::string const& dir)
{
    std::lock_guard lock(m_mutex);
    ++m_generation[dir];
    m_in_flight.erase(dir);
}

Task<Outcome> current_access_token(CommandContext& context, std::string dir)
{
    auto stored = read_access_token(dir);
    if (stored) {
        auto expired = token_expired(*stored);
        if (expired && !*expired)
            co_return std::move(*stored);
        // Expired, or no usable `exp`: renew either way.
    } else if (stored.error().kind == AccessTokenUnreadable::Kind::failed) {
        co_return std::unexpected(stored.error().description);
    }
    co_return co_await renew_access_token(context, std::move(dir));
}

Task<CommandResult> check_sign_in_status(CommandContext& context, std::string app_data_dir)
{
    auto refresh_token = read_refresh_token(app_data_dir);
    if (!refresh_token)
        co_return "false";
    auto access_token = co_await exchange_refresh_token(context.services, std::move(*refresh_token));
    if (!access_token)
        co_return "false";
    if (auto stored = store_access_token(app_data_dir, *access_token); !stored)
        co_return std::unexpected(stored.error().display());
    co_return "true";
}

}  // namespace brisvane::auth
