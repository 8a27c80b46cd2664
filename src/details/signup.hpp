// The registration command: creates an account; it does not sign in.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::details {

/// Command: registers the account; null on status 201, the Post error's display text otherwise.
[[nodiscard]] Task<CommandResult> handle_sign_up(CommandContext& context, std::string first_name, std::string last_name,
                                                 std::string username, std::string password);

}  // namespace brisvane::details
