// The topic list command.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::questions {

/// Command: the topic names as a JSON array of strings, in service order.
[[nodiscard]] Task<CommandResult> handle_fetch_topics(CommandContext& context, std::string app_data_dir);

}  // namespace brisvane::questions
