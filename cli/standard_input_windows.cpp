// Standard input on Windows: ReadFile on the standard input handle to its end, in binary (no
// line-end translation, no Ctrl+Z end as the C runtime's text mode would apply).
#include "standard_input.hpp"

#include <windows.h>

#include "runtime/text_windows.hpp"

namespace brisvane::cli {

std::expected<std::string, std::string> read_standard_input()
{
    HANDLE const input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return std::unexpected("standard input cannot be read: it is closed");
    DWORD mode = 0;
    if (::GetFileType(input) == FILE_TYPE_CHAR && ::GetConsoleMode(input, &mode))
        return std::unexpected("standard input is a terminal: pipe the JSON object in, e.g. from a file");
    std::string bytes;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(input, buffer, sizeof buffer, &got, nullptr)) {
            DWORD const error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE)  // the writer closed its end: the input is complete
                return bytes;
            return std::unexpected("standard input cannot be read: " + windows_error_description(error));
        }
        if (got == 0) return bytes;
        bytes.append(buffer, got);
        if (bytes.size() > max_standard_input_bytes)
            return std::unexpected("the arguments on standard input are larger than 64 KiB");
    }
}

}  // namespace brisvane::cli
