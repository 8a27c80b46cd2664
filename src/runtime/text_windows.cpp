// UTF-8 and UTF-16 through the system's converter in its strict mode, and error texts.
#include "runtime/text_windows.hpp"

#include <system_error>

#include "runtime/os_error.hpp"

namespace brisvane {

// Converts in two passes: the first call, given no buffer, returns the length needed and the
// second fills a string of that size.
std::optional<std::wstring> code_page_to_utf16(std::string_view bytes, UINT page, DWORD flags)
{
    // The converter reports a length of zero as an error, so empty text is answered before it
    // could look refused.
    if (bytes.empty()) return std::wstring();
    int const size = static_cast<int>(bytes.size());
    int const needed = ::MultiByteToWideChar(page, flags, bytes.data(), size, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(page, flags, bytes.data(), size, wide.data(), needed);
    return wide;
}

// The flag makes malformed UTF-8 fail the measuring pass, which gives nothing.
std::optional<std::wstring> to_utf16(std::string_view text)
{
    return code_page_to_utf16(text, CP_UTF8, MB_ERR_INVALID_CHARS);
}

// Mirrors the two passes above; U+00E9 is one UTF-16 unit and needs 2 bytes.
std::optional<std::string> to_utf8(std::wstring_view text)
{
    if (text.empty()) return std::string();
    int const size = static_cast<int>(text.size());
    int const needed = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr,
                                             nullptr);
    if (needed <= 0) return std::nullopt;
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), needed, nullptr, nullptr);
    return narrow;
}

std::string windows_error_description(DWORD error)
{
    return describe_os_error(std::system_category().message(static_cast<int>(error)), static_cast<long>(error));
}

// Call it straight after the failing call, before another system call replaces the code.
std::string last_error_description()
{
    return windows_error_description(::GetLastError());
}

}  // namespace brisvane
