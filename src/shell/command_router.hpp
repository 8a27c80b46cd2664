// The road of one bridge call inside the shell: calls named "shell:…" are answered by the shell's
// own facilities after the permission check; every other name is offered to the command handler.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core.hpp"
#include "shell/permissions.hpp"

namespace brisvane::shell {

/// The one command handler: starts the named command and answers at once.
using CommandHandler = std::function<Dispatch(std::string_view, nlohmann::json, Reply)>;

/// The platform's side of the facilities the shell offers.
struct Facilities {
    std::function<std::expected<std::string, std::string>()> app_data_dir;
    /// Opens an in-scope address with the desktop's default handler.
    std::function<std::expected<void, std::string>(std::string const&)> open_address;
};

/// Answers one call through `reply`, exactly once: at once for shell facilities and refusals,
/// later (from the handler's thread) for commands.
void route_call(Caller const& caller, std::string_view name, nlohmann::json arguments, CommandHandler const& handler,
                Facilities const& facilities, Reply reply);

}  // namespace brisvane::shell
