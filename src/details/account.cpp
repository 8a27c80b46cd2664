// The account details command.
#include "details/account.hpp"

#include "auth/command_context.hpp"
#include "services/account.hpp"

namespace brisvane::details {

// Obtains an access token, fetches the account with it and returns JSON text, stopping at the
// first failure.
Task<CommandResult> get_account_details(CommandContext& context, std::string app_data_dir)
{
    auto token = co_await auth::current_access_token(context, std::move(app_data_dir));
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto info = co_await fetch_account_info(context.services, std::move(*token));
    // The token error passes through unchanged, but this one must become display text.
    if (!info) co_return std::unexpected(info.error().display());
    co_return to_json_text(*info);
}

}  // namespace brisvane::details
