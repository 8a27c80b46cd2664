// Text between the token files' code and Windows: the system's description of an error code, as
// the failures carry it ("Access is denied (os error 5)"), and UTF-8 paths in UTF-16. Included by
// the Windows files of auth/ only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <system_error>

namespace brisvane::auth {

inline std::string error_text(DWORD error)
{
    std::string text = std::system_category().message(static_cast<int>(error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text + " (os error " + std::to_string(error) + ")";
}

/// The path in UTF-16; text that is not UTF-8 cannot name a file and gives nothing.
inline std::optional<std::wstring> wide_path(std::string const& path)
{
    if (path.empty()) return std::wstring();
    int const size = static_cast<int>(path.size());
    int const needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, wide.data(), needed);
    return wide;
}

}  // namespace brisvane::auth
