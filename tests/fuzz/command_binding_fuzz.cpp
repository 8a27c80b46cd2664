// The binding of a command's JSON arguments: any name and any JSON value either start the
// command's task (not run: binding does no I/O) or fail with the text naming the command and its
// first missing or mistyped key, held to a reference written from the command table alone.
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "auth/command_context.hpp"
#include "fuzz_check.hpp"
#include "http/http_client.hpp"
#include "lib/commands.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace brisvane;
using fuzz::require;
using nlohmann::json;

std::string phrase(json const& value)
{
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return "a number";
}

/// The failure the binding must give, or nothing when the arguments bind.
std::optional<std::string> expected_failure(CommandInfo const& info, json const& arguments)
{
    std::string name(info.name);
    if (!arguments.is_object())
        return "invalid args for command `" + name + "`: expected an object of arguments, found " + phrase(arguments);
    for (auto key : info.argument_keys) {
        std::string prefix = "invalid args `" + std::string(key) + "` for command `" + name + "`: ";
        auto found = arguments.find(key);
        if (found == arguments.end()) return prefix + "missing required key";
        bool wants_boolean = key == "correct";
        if (wants_boolean ? !found->is_boolean() : !found->is_string())
            return prefix + (wants_boolean ? "expected a boolean, found " : "expected a string, found ")
                   + phrase(*found);
    }
    return std::nullopt;
}

/// A context the bound tasks could run with; they are never started, so nothing is sent.
struct Runtime {
    WorkerPool pool{1};
    std::unique_ptr<HttpClient> http = std::move(*HttpClient::start(pool));
    CommandContext context{ServiceContext{Settings{"https://127.0.0.1:9", "https://127.0.0.1:9"}, *http}, pool};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Runtime runtime;
    fuzz::Input input(data, size);
    auto table = command_table();
    std::uint8_t pick = input.byte();
    std::string name = pick < table.size() ? std::string(table[pick].name) : std::string(input.until('\n'));
    auto row = find_command(name);
    bool known = false;
    for (auto const& info : table)
        known = known || info.name == name;
    require(row.has_value() == known, "exactly the table's names are commands", name);
    if (!row) return 0;

    json arguments = json::parse(input.rest(), nullptr, /*allow_exceptions=*/false);
    if (arguments.is_discarded()) arguments = std::string(input.rest());
    auto started = row->start(runtime.context, arguments);
    auto failure = expected_failure(row->info, arguments);
    if (failure)
        require(!started && started.error() == *failure, "a binding failure names the first bad key", *failure);
    else
        require(started.has_value(), "complete, well-typed arguments bind",
                arguments.dump(-1, ' ', false, json::error_handler_t::replace));
    return 0;
}
