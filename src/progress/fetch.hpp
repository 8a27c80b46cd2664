// The progress list command.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::progress {

/// Command: the student's progress per skill as a JSON array, in service order.
[[nodiscard]] Task<CommandResult> handle_fetch_progression(CommandContext& context, std::string app_data_dir);

}  // namespace brisvane::progress
