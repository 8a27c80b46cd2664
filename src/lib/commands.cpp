// The nine commands and the strict binding of their JSON arguments: every key required, strings
// and booleans exactly typed, unknown members ignored.
#include "lib/commands.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "auth/signin.hpp"
#include "auth/startup.hpp"
#include "details/account.hpp"
#include "details/signout.hpp"
#include "details/signup.hpp"
#include "auth/command_context.hpp"
#include "progress/fetch.hpp"
#include "progress/update.hpp"
#include "questions/generate.hpp"
#include "questions/topics.hpp"

namespace brisvane {
namespace {

using json = nlohmann::json;
using Started = std::expected<Task<CommandResult>, std::string>;

std::string_view json_type_phrase(json const& value)
{
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "a value of another kind";
    }
}

std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

template <typename T>
bool bind_one(std::optional<T>& slot, std::string_view command, std::string_view key, json const& arguments,
              std::string& failure)
{
    auto found = arguments.find(key);
    if (found == arguments.end()) {
        failure = invalid_argument(command, key, "missing required key");
        return false;
    }
    if constexpr (std::is_same_v<T, bool>) {
        if (found->is_boolean()) {
            slot = found->template get<bool>();
            return true;
        }
        failure = invalid_argument(command, key, "expected a boolean, found " + std::string(json_type_phrase(*found)));
    } else {
        if (found->is_string()) {
            slot = found->template get<std::string>();
            return true;
        }
        failure = invalid_argument(command, key, "expected a string, found " + std::string(json_type_phrase(*found)));
    }
    return false;
}

template <typename... Args, std::size_t... I>
Started bind_in_order(Task<CommandResult> (*body)(CommandContext&, Args...), CommandContext& context,
                      CommandInfo const& info, json const& arguments, std::index_sequence<I...>)
{
    if (!arguments.is_object())
        return std::unexpected("invalid args for command `" + std::string(info.name)
                               + "`: expected an object of arguments, found " + std::string(json_type_phrase(arguments)));
    std::tuple<std::optional<Args>...> bound;
    std::string failure;
    // The fold stops at the first key that fails, so later keys are not looked at.
    bool complete = (bind_one(std::get<I>(bound), info.name, info.argument_keys[I], arguments, failure) && ...);
    if (!complete)
        return std::unexpected(std::move(failure));
    return body(context, std::move(*std::get<I>(bound))...);
}

template <typename... Args>
Started bind_arguments(Task<CommandResult> (*body)(CommandContext&, Args...), CommandContext& context,
                       CommandInfo const& info, json const& arguments)
{
    return bind_in_order(body, context, info, arguments, std::index_sequence_for<Args...>{});
}

constexpr std::array<std::string_view, 1> dir_only{"app_data_dir"};
constexpr std::array<std::string_view, 3> signin_keys{"app_data_dir", "username", "password"};
constexpr std::array<std::string_view, 4> signup_keys{"first_name", "last_name", "username", "password"};
constexpr std::array<std::string_view, 3> update_keys{"app_data_dir", "skill", "correct"};
constexpr std::array<std::string_view, 2> generate_keys{"app_data_dir", "topic"};

constexpr std::array<CommandInfo, 9> infos{
    CommandInfo{"check_sign_in_status", dir_only},     CommandInfo{"signin", signin_keys},
    CommandInfo{"handle_sign_out", dir_only},          CommandInfo{"get_account_details", dir_only},
    CommandInfo{"handle_sign_up", signup_keys},        CommandInfo{"handle_fetch_progression", dir_only},
    CommandInfo{"handle_update_progression", update_keys}, CommandInfo{"handle_fetch_topics", dir_only},
    CommandInfo{"handle_generate_question", generate_keys},
};

template <std::size_t Row, auto Body>
Started start(CommandContext& context, json const& arguments)
{
    return bind_arguments(Body, context, infos[Row], arguments);
}

constexpr std::array<StartCommand, 9> starters{
    &start<0, &auth::check_sign_in_status>,
    &start<1, &auth::signin>,
    &start<2, &details::handle_sign_out>,
    &start<3, &details::get_account_details>,
    &start<4, &details::handle_sign_up>,
    &start<5, &progress::handle_fetch_progression>,
    &start<6, &progress::handle_update_progression>,
    &start<7, &questions::handle_fetch_topics>,
    &start<8, &questions::handle_generate_question>,
};

}  // namespace

std::span<const CommandInfo> command_table()
{
    return infos;
}

std::string command_not_found_text(std::string_view name)
{
    return "command " + std::string(name) + " not found";
}

std::optional<CommandRow> find_command(std::string_view name)
{
    for (std::size_t i = 0; i < infos.size(); ++i)
        if (infos[i].name == name)
            return CommandRow{infos[i], starters[i]};
    return std::nullopt;
}

}  // namespace brisvane
