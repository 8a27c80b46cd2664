// Routing of bridge calls between the shell's facilities and the command handler.
#include "shell/command_router.hpp"

#include <utility>

#include "shell/app_config.hpp"

namespace brisvane::shell {
namespace {

// Success carries the text of a JSON value, failure a plain sentence; both come back to
// route_call, which replies at once.
CommandResult call_facility(Caller const& caller, std::string_view operation, nlohmann::json const& arguments,
                            Facilities const& facilities)
{
    // This runs before the name is matched, so an ungranted operation gets the permission refusal.
    // Only a granted one with no branch below, such as "app.name", reaches the last return.
    if (auto allowed = check_facility_permission(caller, operation); !allowed) {
        return std::unexpected(allowed.error());
    }
    if (operation == "path.app_data_dir") {
        auto dir = facilities.app_data_dir();
        if (!dir) return std::unexpected(dir.error());
        // A path may hold bytes that are not UTF-8, on which dump() would throw by default; here
        // they become replacement characters.
        return nlohmann::json(*dir).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (operation == "opener.open") {
        // find() is for objects only, so other JSON takes end() and fails the same test as a
        // missing key.
        auto const address = arguments.is_object() ? arguments.find("address") : arguments.end();
        if (address == arguments.end() || !address->is_string()) {
            return std::unexpected(std::string{"The shell facility \"opener.open\" needs the address to open as the "
                                               "string argument \"address\"."});
        }
        auto const text = address->get<std::string>();
        // The permission covers the operation, not its address, and a page can call invoke without
        // the click rule's filter.
        if (!in_opener_scope(text)) return std::unexpected(opener_scope_refusal(text));
        if (auto opened = facilities.open_address(text); !opened) {
            return std::unexpected(opened.error());
        }
        return std::string{"null"};
    }
    return std::unexpected("The shell does not offer the facility \"" + std::string{operation} + "\".");
}

}  // namespace

void route_call(Caller const& caller, std::string_view name, nlohmann::json arguments, CommandHandler const& handler,
                Facilities const& facilities, Reply reply)
{
    // "shell:opener.open" arrives in call_facility as "opener.open".
    if (name.starts_with(shell_call_prefix)) {
        reply(call_facility(caller, name.substr(shell_call_prefix.size()), arguments, facilities));
        return;
    }
    if (caller.origin != app_origin) {
        reply(std::unexpected(std::string{"Commands may be called only from the application's own page."}));
        return;
    }
    // The handler drops `reply` uncalled when it declines, so keep a way to answer ourselves.
    auto shared = std::make_shared<Reply>(std::move(reply));
    // Shared ownership keeps the reply alive for a handler that answers after this function has
    // returned.
    auto forward = [shared](CommandResult result) { (*shared)(std::move(result)); };
    // A handler that returns not_handled must not have called its reply, or the call would be
    // answered twice.
    if (handler(name, std::move(arguments), std::move(forward)) == Dispatch::not_handled) {
        (*shared)(std::unexpected(command_not_found_text(name)));
    }
}

}  // namespace brisvane::shell
