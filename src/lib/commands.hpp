// The command table: each command's name, argument keys and the binding that starts its body.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core.hpp"
#include "runtime/task.hpp"

namespace brisvane {

struct CommandContext;

/// Binds `arguments` in table order and creates the body's task (not yet started), or gives
/// the text naming the command and the first missing or mistyped key.
using StartCommand = std::expected<Task<CommandResult>, std::string> (*)(CommandContext& context,
                                                                         nlohmann::json const& arguments);

struct CommandRow {
    CommandInfo info;
    StartCommand start;
};

/// The row of the command with exactly this name (case-sensitive), if there is one.
[[nodiscard]] std::optional<CommandRow> find_command(std::string_view name);

}  // namespace brisvane
