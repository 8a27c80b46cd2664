// The registration command.
#include "details/signup.hpp"

#include "auth/command_context.hpp"
#include "services/account.hpp"

namespace brisvane::details {

// Moves the four strings unaltered into a single registration call and maps its outcome to a
// command result.
Task<CommandResult> handle_sign_up(CommandContext& context, std::string first_name, std::string last_name,
                                   std::string username, std::string password)
{
    auto registered = co_await register_account(context.services, std::move(first_name), std::move(last_name),
                                                std::move(username), std::move(password));
    if (!registered) co_return std::unexpected(registered.error().display());
    // Success carries no data, so the result is the JSON text null, not an empty string.
    co_return "null";
}

}  // namespace brisvane::details
