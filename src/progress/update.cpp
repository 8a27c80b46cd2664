// The progress report command.
#include "progress/update.hpp"

#include "auth/command_context.hpp"
#include "services/progress.hpp"

namespace brisvane::progress {

// Forwards one answer's outcome under a fresh token lookup; `context` is held by reference across
// both waits, so it must outlive the task.
Task<CommandResult> handle_update_progression(CommandContext& context, std::string app_data_dir, std::string skill,
                                              bool correct)
{
    auto token = co_await auth::current_access_token(context, std::move(app_data_dir));
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto reported = co_await report_performance(context.services, std::move(*token), std::move(skill), correct);
    if (!reported) co_return std::unexpected(reported.error().description());
    // Success carries no data, so the JSON literal null stands in for it.
    co_return "null";
}

}  // namespace brisvane::progress
