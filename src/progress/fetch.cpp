// The progress list command.
#include "progress/fetch.hpp"

#include "auth/command_context.hpp"
#include "services/progress.hpp"

namespace brisvane::progress {

// Awaits an access token, then the list fetched with it; the first step to fail ends the command
// with its text.
Task<CommandResult> handle_fetch_progression(CommandContext& context, std::string app_data_dir)
{
    auto token = co_await auth::current_access_token(context, std::move(app_data_dir));
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto list = co_await fetch_skill_progress(context.services, std::move(*token));
    // The token error passes through as it is, while this one becomes text first.
    if (!list) co_return std::unexpected(list.error().description());
    co_return to_json_text(*list);
}

}  // namespace brisvane::progress
