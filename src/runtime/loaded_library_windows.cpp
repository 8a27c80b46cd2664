// Loading a DLL on first use, from the system directory only, so that a DLL of the same name
// planted beside the program or in the working directory is never picked up.
#include "runtime/loaded_library.hpp"

#include <windows.h>

#include "runtime/text_windows.hpp"

namespace brisvane {

std::expected<LoadedLibrary, std::string> LoadedLibrary::open(char const* file_name)
{
    HMODULE module = ::LoadLibraryExA(file_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return std::unexpected(last_error_description());
    return LoadedLibrary(module);
}

std::expected<void*, std::string> LoadedLibrary::symbol(char const* name) const
{
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(m_handle), name);
    if (!address) return std::unexpected(last_error_description());
    return reinterpret_cast<void*>(address);
}

}  // namespace brisvane
