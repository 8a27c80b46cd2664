// The progress report command: forwards the outcome of one answer.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::progress {

/// Command: reports the outcome for the skill; null whatever the service answers.
[[nodiscard]] Task<CommandResult> handle_update_progression(CommandContext& context, std::string app_data_dir,
                                                            std::string skill, bool correct);

}  // namespace brisvane::progress
