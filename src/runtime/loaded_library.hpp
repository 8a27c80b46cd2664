// A shared library opened on first use instead of at program start. Libraries that only a rare
// path needs (the desktop keyring, legacy charsets) would otherwise cost every start of every
// program that links the core, the command-line runner included.
#pragma once

#include <expected>
#include <string>

namespace brisvane {

class LoadedLibrary {
public:
    /// Opens the library by its file name (e.g. "libsecret-1.so.0"), or says why it could not.
    [[nodiscard]] static std::expected<LoadedLibrary, std::string> open(char const* file_name);

    /// The function `name`, typed as `F`; the library or one it depends on must export it.
    template <class F>
    [[nodiscard]] std::expected<F*, std::string> function(char const* name) const
    {
        auto address = symbol(name);
        if (!address) return std::unexpected(std::move(address.error()));
        return reinterpret_cast<F*>(*address);
    }

private:
    explicit LoadedLibrary(void* handle) : m_handle(handle) { }
    [[nodiscard]] std::expected<void*, std::string> symbol(char const* name) const;

    void* m_handle;  // never closed: its functions stay in use until the process ends
};

}  // namespace brisvane
