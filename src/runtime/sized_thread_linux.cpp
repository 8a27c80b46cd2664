// A sized thread on Linux: pthreads, whose attributes take the stack size.
#include "runtime/sized_thread.hpp"

#include <pthread.h>

namespace brisvane {

// Passes `work` by address without copying it, which holds because the caller stays blocked until
// the thread ends.
std::expected<void, ThreadNotStarted> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> const& work)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::unexpected(ThreadNotStarted{});
    pthread_t thread;
    // A stack size the system refuses, such as one below its minimum, skips the creation and is
    // reported like a failed start.
    bool const started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0
                         && pthread_create(
                                &thread, &attributes,
                                [](void* argument) -> void* {
                                    (*static_cast<std::function<void()> const*>(argument))();
                                    return nullptr;
                                },
                                const_cast<std::function<void()>*>(&work))
                                == 0;
    // A started thread no longer needs the attributes, so both outcomes release them here.
    pthread_attr_destroy(&attributes);
    if (!started) return std::unexpected(ThreadNotStarted{});
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace brisvane
