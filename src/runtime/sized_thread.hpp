// One piece of work on a thread of its own with a stack of a chosen size, waited for: for work
// that needs more stack than a thread gets by default (1 MiB on Windows, the ulimit on Linux).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

namespace brisvane {

/// The thread could not be started; the work did not run.
struct ThreadNotStarted { };

/// Runs `work` on a new thread with a stack of at least `stack_bytes` and returns once it has
/// ended. `work` must not throw: nothing carries an exception back across the thread.
[[nodiscard]] std::expected<void, ThreadNotStarted> run_on_sized_thread(std::size_t stack_bytes,
                                                                        std::function<void()> const& work);

}  // namespace brisvane
