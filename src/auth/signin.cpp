// The sign-in command.
#include "auth/signin.hpp"

#include "auth/token_store.hpp"
#include "auth/command_context.hpp"
#include "services/account.hpp"

namespace brisvane::auth {

Task<CommandResult> signin(CommandContext& context, std::string app_data_dir, std::string username,
                           std::string password)
{
    auto refresh_token = co_await request_refresh_token(context.services, std::move(username), std::move(password));
    if (!refresh_token)
        co_return std::unexpected(refresh_token.error().display());
    auto access_token = co_await exchange_refresh_token(context.services, *refresh_token);
    if (!access_token)
        co_return std::unexpected(access_token.error().display());
    // Refresh token first, but never beside an earlier sign-in's access token: if the process
    // ends between the two stores, the next command renews from the new refresh token instead
    // of acting as the earlier user.
    context.renewals.tokens_replaced(app_data_dir);
    if (auto discarded = discard_access_token(app_data_dir); !discarded)
        co_return std::unexpected(discarded.error().display());
    if (auto stored = store_refresh_token(app_data_dir, *refresh_token); !stored)
        co_return std::unexpected(stored.error().display());
    // A renewal begun before the refresh token was replaced exchanged the earlier one: its
    // token must not be stored now.
    context.renewals.tokens_replaced(app_data_dir);
    if (auto stored = store_access_token(app_data_dir, *access_token); !stored)
        co_return std::unexpected(stored.error().display());
    co_return "null";
}

}  // namespace brisvane::auth
