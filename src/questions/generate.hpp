// The question generation command.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::questions {

/// Command: one generated question and its expected answer for the topic.
[[nodiscard]] Task<CommandResult> handle_generate_question(CommandContext& context, std::string app_data_dir,
                                                           std::string topic);

}  // namespace brisvane::questions
