// The nine commands and the strict binding of their JSON arguments: every key required, strings
// and booleans exactly typed, unknown members ignored.
#include "lib/commands.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "auth/command_context.hpp"
#include "auth/signin.hpp"
#include "auth/startup.hpp"
#include "details/account.hpp"
#include "details/signout.hpp"
#include "details/signup.hpp"
#include "progress/fetch.hpp"
#include "progress/update.hpp"
#include "questions/generate.hpp"
#include "questions/topics.hpp"

namespace brisvane {
namespace {

using json = nlohmann::json;
using Started = std::expected<Task<CommandResult>, std::string>;

// Gives the words that end an "expected ..., found ..." message. The three number types share one
// phrase, so 1, -1 and 1.5 all read as "a number".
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

// Fills one slot from one key, and writes failure only when it returns false. A key that is
// present but null counts as mistyped, not as missing. T selects the check at compile time: bool
// takes the first branch and any other type is read as a string, so a body parameter of a further
// type needs a branch of its own here.
template <typename T>
bool bind_one(std::optional<T>& slot, std::string_view command, std::string_view key, json const& arguments,
              std::string& failure)
{
    auto found = arguments.find(key);
    if (found == arguments.end()) {
        failure = invalid_argument(command, key, "missing required key");
        return false;
    }
    // The type is tested before get, so nothing is converted: the string "true" or the number 1 is
    // refused for a boolean.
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

// Walks two lists in step by the index I: the body's parameter types and the row's keys. For
// signin, indexes 0, 1 and 2 pair the three parameters with app_data_dir, username and password.
template <typename... Args, std::size_t... I>
Started bind_in_order(Task<CommandResult> (*body)(CommandContext&, Args...), CommandContext& context,
                      CommandInfo const& info, json const& arguments, std::index_sequence<I...>)
{
    // Refuses null, arrays and scalars up front, so that the caller is told about the shape of the
    // arguments and not about a missing first key.
    if (!arguments.is_object())
        return std::unexpected("invalid args for command `" + std::string(info.name)
                               + "`: expected an object of arguments, found "
                               + std::string(json_type_phrase(arguments)));
    // Optionals let each slot start empty and be filled separately before the body is called with
    // all of them.
    std::tuple<std::optional<Args>...> bound;
    std::string failure;
    // The fold stops at the first key that fails, so later keys are not looked at.
    bool complete = (bind_one(std::get<I>(bound), info.name, info.argument_keys[I], arguments, failure) && ...);
    if (!complete) return std::unexpected(std::move(failure));
    // Dereferencing the slots is sound only because complete was true, which means that every
    // bind_one filled its own. The values are moved out since bound ends with this function,
    // whereas context goes by reference and has to outlive the task.
    return body(context, std::move(*std::get<I>(bound))...);
}

// Deduces Args from the function pointer, then supplies the matching indexes, which a caller could
// not name itself.
template <typename... Args>
Started bind_arguments(Task<CommandResult> (*body)(CommandContext&, Args...), CommandContext& context,
                       CommandInfo const& info, json const& arguments)
{
    return bind_in_order(body, context, info, arguments, std::index_sequence_for<Args...>{});
}

/// How many arguments a command body takes after its context.
template <typename Body>
constexpr std::size_t argument_count = 0;
// Matches only a command function's pointer type and counts what follows the context, so
// handle_generate_question with two keys must take two arguments.
template <typename... Args>
constexpr std::size_t argument_count<Task<CommandResult> (*)(CommandContext&, Args...)> = sizeof...(Args);

/// A name or key spelled in a row of the table; a template argument, so the row can hold views of it.
template <std::size_t N>
struct Literal {
    // N counts the terminating null, which view() leaves out: "signin" has N = 7 and a view of 6
    // characters. The array has to stay public, because a class used as the type of a template
    // argument may not have private members.
    constexpr Literal(char const (&text)[N]) { std::copy_n(text, N, m_text); }
    [[nodiscard]] constexpr std::string_view view() const { return {m_text, N - 1}; }
    char m_text[N];
};

/// One command: its name, its function and the keys its arguments are bound from, in order.
template <Literal Name, auto Body, Literal... Keys>
struct Command {
    // Only the number of keys is checked. Two swapped keys of the same type still compile and
    // would bind each value to the wrong parameter, so their order must follow the function's
    // parameters.
    static_assert(sizeof...(Keys) == argument_count<decltype(Body)>,
                  "a command's row names one key for each argument of its function");
    // Static storage matters here: info holds a span over this array, so copies of the row stay
    // valid for the whole run of the program.
    static constexpr std::array<std::string_view, sizeof...(Keys)> keys{Keys.view()...};
    static constexpr CommandInfo info{Name.view(), keys};

    // Body is fixed by the template, so commands with different parameter lists all fit the one
    // StartCommand pointer type and can share an array.
    static Started start(CommandContext& context, json const& arguments)
    {
        return bind_arguments(Body, context, info, arguments);
    }
    static constexpr CommandRow row{info, &start};
};

// A new command is added as one row here; the infos array and the lookup both follow from it. The
// order of rows is the order that command_table() reports.
constexpr std::array rows{
    Command<"check_sign_in_status", &auth::check_sign_in_status, "app_data_dir">::row,
    Command<"signin", &auth::signin, "app_data_dir", "username", "password">::row,
    Command<"handle_sign_out", &details::handle_sign_out, "app_data_dir">::row,
    Command<"get_account_details", &details::get_account_details, "app_data_dir">::row,
    Command<"handle_sign_up", &details::handle_sign_up, "first_name", "last_name", "username", "password">::row,
    Command<"handle_fetch_progression", &progress::handle_fetch_progression, "app_data_dir">::row,
    Command<"handle_update_progression", &progress::handle_update_progression, "app_data_dir", "skill", "correct">::row,
    Command<"handle_fetch_topics", &questions::handle_fetch_topics, "app_data_dir">::row,
    Command<"handle_generate_question", &questions::handle_generate_question, "app_data_dir", "topic">::row,
};

// Copies the info halves into an array of their own, since a span of CommandInfo needs them
// contiguous, without the start pointers between them. Built at compile time, it can be handed out
// as a span at any moment.
constexpr auto infos = [] {
    std::array<CommandInfo, rows.size()> out{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = rows[i].info;
    return out;
}();

}  // namespace

std::span<const CommandInfo> command_table()
{
    return infos;
}

std::string command_not_found_text(std::string_view name)
{
    return "command " + std::string(name) + " not found";
}

// A linear scan that returns a copy of the row; the views inside it point to static data, so the
// copy may be kept.
std::optional<CommandRow> find_command(std::string_view name)
{
    for (auto const& row : rows)
        if (row.info.name == name) return row;
    return std::nullopt;
}

}  // namespace brisvane
