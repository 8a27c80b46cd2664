// brisvane-cli COMMAND [JSON-OBJECT | -]: binds and runs one command as the page's call would and
// prints its result (stdout, exit 0) or its failure text (stderr, exit 1); usage errors exit 2.
// With `-` the object comes from standard input, which keeps a password out of the argument list.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define BRISVANE_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRISVANE_CHECKS_LEAKS 1
#endif
#endif
#if BRISVANE_CHECKS_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

#include "brisvane/identity.hpp"
#include "lib/core.hpp"
#include "standard_input.hpp"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_rejected = 1;
constexpr int exit_usage = 2;

void write_text(std::FILE* out, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
}

void write_line(std::FILE* out, std::string_view text)
{
    write_text(out, text);
    write_text(out, "\n");
}

void print_help(std::FILE* out)
{
    write_text(out, "usage: brisvane-cli COMMAND [JSON-OBJECT | -]\n"
                    "       brisvane-cli --version\n"
                    "Runs one command with the given arguments (default {}) and prints its JSON result.\n"
                    "With - the JSON object is read from standard input (at most 64 KiB), so that a\n"
                    "password is not in the argument list, which other local users can see:\n"
                    "  brisvane-cli signin - < credentials.json\n"
                    "The service base URLs come from BRISVANE_KNOWLEDGE_URL and BRISVANE_QUESTIONS_URL.\n\n"
                    "commands:\n");
    for (auto const& command : brisvane::command_table()) {
        std::string line = "  " + std::string(command.name);
        for (auto key : command.argument_keys)
            line += " " + std::string(key);
        write_line(out, line);
    }
}

/// The program's own complaint, as against a command's failure text.
void complain(std::string_view text)
{
    write_line(stderr, "brisvane-cli: " + std::string(text));
}

int usage_error(std::string_view message)
{
    complain(message);
    print_help(stderr);
    return exit_usage;
}

/// Runs the command line and returns the exit status; everything it printed is still buffered.
int run(int argc, char** argv)
{
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        print_help(stdout);
        return exit_ok;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        write_line(stdout, "brisvane-cli " + std::string(brisvane::identity::version));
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
        complain(settings.error());
        return exit_usage;
    }
    // One command, waited for: it runs on this thread, handed to no other.
    auto core = brisvane::Core::start(std::move(*settings), brisvane::Workers::calling_thread);
    if (!core) {
        complain(core.error());
        return exit_rejected;
    }

    std::string_view name = argv[1];
    auto outcome = (*core)->run(name, std::move(arguments));
    if (!outcome) {
        write_line(stderr, brisvane::command_not_found_text(name));
        return exit_rejected;
    }
    if (!*outcome) {
        write_line(stderr, outcome->error());
        return exit_rejected;
    }
    write_line(stdout, **outcome);
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv)
{
    int status = run(argc, argv);
    // A result that never reached its reader is no success (a full disk, for one).
    bool const flushed = std::fflush(stdout) == 0;
    if ((!flushed || std::ferror(stdout)) && status == exit_ok) {
        complain(std::string("the result could not be written")
                 + (flushed ? "" : ": " + std::string(std::strerror(errno))));
        status = exit_rejected;
    }
    std::fflush(stderr);
#if BRISVANE_CHECKS_LEAKS
    __lsan_do_leak_check();  // which would have run at exit
#endif
    // The command's work is done and its output is out: the process ends here, without the
    // libraries' teardown at exit. The HTTP stack's two dozen libraries would each fault in their
    // clean-up code only to free memory the kernel takes back anyway (about 2 % of a run).
    std::_Exit(status);
}
