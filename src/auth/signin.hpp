// The sign-in command: login, token exchange, then both token files.
#pragma once

#include <string>

#include "runtime/command_result.hpp"
#include "runtime/task.hpp"

namespace brisvane {
struct CommandContext;
}

namespace brisvane::auth {

/// Command: trades the credentials for a refresh token, exchanges it and stores both tokens;
/// nothing is written unless both requests succeed.
[[nodiscard]] Task<CommandResult> signin(CommandContext& context, std::string app_data_dir, std::string username,
                                         std::string password);

}  // namespace brisvane::auth
