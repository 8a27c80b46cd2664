// brisvane-cli COMMAND [JSON-OBJECT | -]: binds and runs one command as the page's call would and
// prints its result (stdout, exit 0) or its failure text (stderr, exit 1); usage errors exit 2.
// With `-` the object comes from standard input, which keeps a password out of the argument list.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brisvane/identity.hpp"
#include "lib/core.hpp"
#include "standard_input.hpp"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_rejected = 1;
constexpr int exit_usage = 2;

void print_help(std::ostream& out)
{
    out << "usage: brisvane-cli COMMAND [JSON-OBJECT | -]\n"
           "       brisvane-cli --version\n"
           "Runs one command with the given arguments (default {}) and prints its JSON result.\n"
           "With - the JSON object is read from standard input (at most 64 KiB), so that a\n"
           "password is not in the argument list, which other local users can see:\n"
           "  brisvane-cli signin - < credentials.json\n"
           "The service base URLs come from BRISVANE_KNOWLEDGE_URL and BRISVANE_QUESTIONS_URL.\n\n"
           "commands:\n";
    for (auto const& command : brisvane::command_table()) {
        out << "  " << command.name;
        for (auto key : command.argument_keys)
            out << ' ' << key;
        out << '\n';
    }
}

int usage_error(std::string_view message)
{
    std::cerr << "brisvane-cli: " << message << "\n";
    print_help(std::cerr);
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        print_help(std::cout);
        return exit_ok;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << "brisvane-cli " << brisvane::identity::version << "\n";
        return exit_ok;
    }
    if (argc < 2 || argc > 3) return usage_error("expected a command and at most one JSON object of arguments");

    std::string argument_text = argc == 3 ? argv[2] : "{}";
    bool const from_input = argument_text == "-";
    if (from_input) {
        auto input = brisvane::cli::read_standard_input();
        if (!input) return usage_error(input.error());
        if (input->empty()) return usage_error("standard input is empty: expected one JSON object of arguments");
        argument_text = std::move(*input);
    }
    // The parser takes a NUL byte for the end of its input and would ignore whatever follows:
    // JSON text has no NUL byte, so one is refused here.
    auto arguments = argument_text.find('\0') == std::string::npos
                         ? nlohmann::json::parse(argument_text, nullptr, /*allow_exceptions=*/false)
                         : nlohmann::json(nlohmann::json::value_t::discarded);
    if (!arguments.is_object())
        return usage_error(from_input ? "the arguments on standard input must be one JSON object"
                                      : "the arguments must be one JSON object");

    auto settings = brisvane::settings_from_environment();
    if (!settings) {
        std::cerr << "brisvane-cli: " << settings.error() << "\n";
        return exit_usage;
    }
    // One command, waited for: it runs on this thread, handed to no other.
    auto core = brisvane::Core::start(std::move(*settings), brisvane::Workers::calling_thread);
    if (!core) {
        std::cerr << "brisvane-cli: " << core.error() << "\n";
        return exit_rejected;
    }

    std::string_view name = argv[1];
    auto outcome = (*core)->run(name, std::move(arguments));
    if (!outcome) {
        std::cerr << brisvane::command_not_found_text(name) << "\n";
        return exit_rejected;
    }
    if (!*outcome) {
        std::cerr << outcome->error() << "\n";
        return exit_rejected;
    }
    std::cout << **outcome << "\n";
    return exit_ok;
}
