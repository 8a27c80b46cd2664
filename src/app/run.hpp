// The app's start: settings, the core, the shell with its one facility and handler, the context
// built on its own thread, then the event loop.
#pragma once

namespace brisvane {

/// Whether the shell lets a WebDriver session take over the window; only tests turn it on.
enum class RunAutomation { off, allowed };

/// Runs the app until its window closes and answers the process's exit status: 0 after a normal
/// close, 101 when the settings, the core, the context or the application build fail.
[[nodiscard]] int run(RunAutomation automation = RunAutomation::off);

}  // namespace brisvane
