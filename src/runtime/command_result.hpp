// What a command hands back: its success value as JSON text, or its one failure text.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace brisvane {

/// A command's outcome: its success value as compact JSON text, or its one failure text.
using CommandResult = std::expected<std::string, std::string>;

/// Receives the outcome of one call, exactly once, on one of the runtime's worker threads.
using Reply = std::move_only_function<void(CommandResult)>;

}  // namespace brisvane
