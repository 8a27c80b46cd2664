// A sized thread on Windows: CreateThread, with the size taken as the stack's reservation (not
// committed up front, as the executable's own default stack is not).
#include "runtime/sized_thread.hpp"

#include <windows.h>

namespace brisvane {

std::expected<void, ThreadNotStarted> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> const& work)
{
    HANDLE const thread = ::CreateThread(
        nullptr, stack_bytes,
        [](void* argument) -> DWORD {
            (*static_cast<std::function<void()> const*>(argument))();
            return 0;
        },
        const_cast<std::function<void()>*>(&work), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return std::unexpected(ThreadNotStarted{});
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return {};
}

}  // namespace brisvane
