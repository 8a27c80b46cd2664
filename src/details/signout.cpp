// The sign-out command.
#include "details/signout.hpp"

#include "auth/token_store.hpp"
#include "auth/command_context.hpp"

namespace brisvane::details {

Task<CommandResult> handle_sign_out(CommandContext& context, std::string app_data_dir)
{
    context.renewals.tokens_replaced(app_data_dir);
    if (auto removed = auth::remove_tokens(app_data_dir); !removed)
        co_return std::unexpected(removed.error());
    co_return "null";
}

}  // namespace brisvane::details
