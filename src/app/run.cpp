// The app's start-up, in its fixed order: builder, opener, dispatcher, context on an 8 MiB
// thread, run. Every failure before the window opens is one line on stderr and status 101.
#include "app/run.hpp"

#include <cstdio>
#include <optional>

#include "lib/core.hpp"
#include "runtime/sized_thread.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace brisvane {
namespace {

constexpr int failure_status = 101;
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

/// Reports a start-up failure as one line on stderr and gives the status to end with.
int fail(char const* what, std::string const& detail = {})
{
    std::fprintf(stderr, "brisvane: %s%s\n", what, detail.c_str());
    std::fflush(stderr);
    return failure_status;
}

/// Builds the context on a thread with an 8 MiB stack and waits for it.
std::expected<std::expected<shell::AppContext, std::string>, ThreadNotStarted> build_context_on_thread()
{
    std::optional<std::expected<shell::AppContext, std::string>> built;
    auto started = run_on_sized_thread(context_stack_bytes, [&built] {
        try {
            built = shell::build_app_context();
        } catch (std::exception const& e) {
            built = std::unexpected(std::string{e.what()});
        }
    });
    if (!started) return std::unexpected(started.error());
    if (!built) {
        return std::expected<shell::AppContext, std::string>(
            std::unexpected(std::string{"the context thread handed nothing back"}));
    }
    return std::move(*built);
}

}  // namespace

int run(RunAutomation automation)
{
    auto const shell_automation = automation == RunAutomation::allowed ? shell::Automation::allowed
                                                                       : shell::Automation::off;
    shell::prepare_web_engine(shell_automation);
    auto settings = settings_from_environment();
    if (!settings) return fail("the settings are not usable: ", settings.error());
    auto core = Core::start(std::move(*settings));
    if (!core) return fail("the core could not start: ", core.error());

    shell::AppBuilder builder;
    builder.plugin(shell::OpenerPlugin::with_defaults());
    builder.command_handler([core = core->get()](std::string_view name, nlohmann::json arguments, Reply reply) {
        return core->dispatch(name, std::move(arguments), std::move(reply));
    });
    builder.automation(shell_automation);

    auto context = build_context_on_thread();
    if (!context) return fail("unable to create thread with 8MiB stack");
    if (!*context) {
        return fail("the application context failed during creation: ", context->error());
    }

    auto status = std::move(builder).run(std::move(**context));
    if (!status) return fail("error while running application: ", status.error());
    return *status;
}

}  // namespace brisvane
