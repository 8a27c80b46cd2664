// Text between the app and Windows: UTF-8 in UTF-16 and back, and the system's description of an
// error code. Included by Windows files only.
//
// One rule for text that does not convert: it is refused, never patched. A string that is not
// well-formed UTF-8, or UTF-16 with an unpaired surrogate, gives nothing, and each caller fails
// the step it was for (a path names no file, a header value is not sent); no U+FFFD or "?" is
// put in its place where the text would then name something else.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

[[nodiscard]] std::optional<std::wstring> to_utf16(std::string_view text);
[[nodiscard]] std::optional<std::string> to_utf8(std::wstring_view text);

/// `bytes` of code page `page` in UTF-16, converted with MultiByteToWideChar's `flags`; nothing
/// when the system converts none of it. to_utf16 is this for UTF-8 with MB_ERR_INVALID_CHARS.
[[nodiscard]] std::optional<std::wstring> code_page_to_utf16(std::string_view bytes, UINT page, DWORD flags);
/// The system's description of a Windows error code, by the one rule of runtime/os_error.hpp:
/// "Access is denied (os error 5)".
[[nodiscard]] std::string windows_error_description(DWORD error);

/// The description of the calling thread's last error (GetLastError).
[[nodiscard]] std::string last_error_description();

}  // namespace brisvane
