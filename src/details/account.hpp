// The account details command.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::details {

/// Command: the signed-in account's Info as a JSON object.
[[nodiscard]] Task<CommandResult> get_account_details(CommandContext& context, std::string app_data_dir);

}  // namespace brisvane::details
