// Loading a shared library on first use, through the dynamic linker.
#include "runtime/loaded_library.hpp"

#include <dlfcn.h>

namespace brisvane {
namespace {

// Reading dlerror() also clears it, so a second call for the same failure would give the fallback.
std::string last_error(char const* fallback)
{
    char const* text = dlerror();
    return text ? text : fallback;
}

}  // namespace

std::expected<LoadedLibrary, std::string> LoadedLibrary::open(char const* file_name)
{
    // RTLD_NOW makes unresolved functions fail here rather than at their first call.
    void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(last_error("the library could not be loaded"));
    return LoadedLibrary(handle);
}

std::expected<void*, std::string> LoadedLibrary::symbol(char const* name) const
{
    // Drops any older error, so the text read below belongs to this lookup.
    dlerror();
    void* address = dlsym(m_handle, name);
    if (!address) return std::unexpected(last_error("the function is missing"));
    return address;
}

}  // namespace brisvane
