// The core's one entry point for the shell and the command-line runner: settings, the command
// table and the dispatcher that starts each command as a task on the core's runtime.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/command_result.hpp"
#include "runtime/settings.hpp"

namespace brisvane {

enum class Dispatch { handled, not_handled };

/// One row of the command table: the name and the argument keys in binding order.
struct CommandInfo {
    std::string_view name;
    std::span<const std::string_view> argument_keys;
};

/// The nine commands, in table order.
[[nodiscard]] std::span<const CommandInfo> command_table();

/// The text a call to an unknown command is rejected with.
[[nodiscard]] std::string command_not_found_text(std::string_view name);

/// Which threads run the command tasks.
enum class Workers {
    /// The core's own, as many as the calls in flight need: the app's.
    pool,
    /// Only a thread waiting in Core::run (or in the core's destructor): a process that runs one
    /// command and waits for it hands it to no other thread, and starts none for it.
    calling_thread,
};

/// Owns the runtime (worker pool and network thread) the commands run on.
class Core {
public:
    /// Starts the runtime; fails only when its threads or the HTTP layer cannot be set up.
    [[nodiscard]] static std::expected<std::unique_ptr<Core>, std::string> start(Settings settings,
                                                                                 Workers workers = Workers::pool);

    /// Starts the named command as a task and returns at once: no I/O, no waiting. A name
    /// outside the table is not handled and `reply` is dropped uncalled. Otherwise `reply`
    /// is called exactly once with the result, or with the binding failure text.
    Dispatch dispatch(std::string_view name, nlohmann::json arguments, Reply reply);

    /// Runs the named command as dispatch would and waits for its result, running the core's
    /// tasks on the calling thread meanwhile. A name outside the table gives no result.
    [[nodiscard]] std::optional<CommandResult> run(std::string_view name, nlohmann::json arguments);

    /// Waits for the tasks in flight, then stops the runtime.
    ~Core();

    Core(Core const&) = delete;
    Core& operator=(Core const&) = delete;

    struct Impl;

private:
    explicit Core(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brisvane
