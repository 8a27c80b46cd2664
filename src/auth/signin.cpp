// The sign-in command.
#include "auth/signin.hpp"

#include "auth/command_context.hpp"
#include "auth/token_store.hpp"
#include "services/account.hpp"

namespace brisvane::auth {

Task<CommandResult> signin(CommandContext& context, std::string app_data_dir, std::string username,
                           std::string password)
{
    // What a sign-out landing before the store would change: this process's count of them, and
    // (for one in another process) refresh.txt being there.
    auto const sign_outs = context.renewals.sign_outs(app_data_dir);
    bool const signed_in = has_refresh_token(app_data_dir);
    auto refresh_token = co_await request_refresh_token(context.services, std::move(username), std::move(password));
    if (!refresh_token) co_return std::unexpected(refresh_token.error().display());
    auto access_token = co_await exchange_refresh_token(context.services, *refresh_token);
    if (!access_token) co_return std::unexpected(access_token.error().display());
    // Both files in one step with every other change to them. A sign-out that landed meanwhile
    // wins: the sign-in still succeeded, and was undone by the later sign-out.
    auto stored = context.renewals.store_sign_in(
        app_data_dir, sign_outs, [&] { return store_sign_in(app_data_dir, signed_in, *refresh_token, *access_token); });
    if (!stored) co_return std::unexpected(stored.error().display());
    co_return "null";
}

}  // namespace brisvane::auth
