// The sign-out command.
#include "details/signout.hpp"

#include "auth/command_context.hpp"
#include "auth/token_store.hpp"

namespace brisvane::details {

Task<CommandResult> handle_sign_out(CommandContext& context, std::string app_data_dir)
{
    // One step: a renewal opened between counting the sign-out and removing the files would
    // read the refresh token and store an access token after the sign-out.
    if (auto removed = context.renewals.sign_out(app_data_dir, [&] { return auth::remove_tokens(app_data_dir); });
        !removed)
        co_return std::unexpected(removed.error());
    co_return "null";
}

}  // namespace brisvane::details
