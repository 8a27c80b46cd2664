// The topic list command.
#include "questions/topics.hpp"

#include "auth/command_context.hpp"
#include "services/questions.hpp"

namespace brisvane::questions {

// Chains the token lookup and the topic request; each co_await suspends this task instead of
// blocking its worker thread.
Task<CommandResult> handle_fetch_topics(CommandContext& context, std::string app_data_dir)
{
    auto token = co_await auth::current_access_token(context, std::move(app_data_dir));
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto topics = co_await fetch_topic_list(context.services, std::move(*token));
    if (!topics) co_return std::unexpected(topics.error().description());
    // Only the success value is serialised; failures have left as plain text.
    co_return to_json_text(*topics);
}

}  // namespace brisvane::questions
