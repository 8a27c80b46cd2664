// The question generation command.
#include "questions/generate.hpp"

#include "auth/command_context.hpp"
#include "services/questions.hpp"

namespace brisvane::questions {

// Resolves the token before asking for a question, so without one no question is requested.
Task<CommandResult> handle_generate_question(CommandContext& context, std::string app_data_dir, std::string topic)
{
    auto token = co_await auth::current_access_token(context, std::move(app_data_dir));
    if (!token) co_return std::unexpected(std::move(token.error()));
    // `topic` is a by-value parameter kept in the coroutine frame, so it can be moved out here.
    auto pair = co_await fetch_question(context.services, std::move(*token), std::move(topic));
    if (!pair) co_return std::unexpected(pair.error().description());
    co_return to_json_text(*pair);
}

}  // namespace brisvane::questions
