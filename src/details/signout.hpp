// The sign-out command: deletes both token files; no service is told.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::details {

/// Command: removes refresh.txt, then jwt.txt; the first failure's I/O description is the error.
[[nodiscard]] Task<CommandResult> handle_sign_out(CommandContext& context, std::string app_data_dir);

}  // namespace brisvane::details
