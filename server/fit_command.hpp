// `brisvane-practice fit`: fits every skill's parameters from the answer log and replays the stored mastery.
#pragma once

#include <span>

namespace practice {

/// Runs the subcommand with the arguments after "fit"; the process exit status.
[[nodiscard]] int run_fit_command(std::span<char* const> args);

}  // namespace practice
