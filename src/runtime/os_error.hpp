// The operating system's description of an error, as every failure that comes from a system call
// carries it: "No such file or directory (os error 2)", "Access is denied (os error 5)".
#pragma once

#include <string>
#include <string_view>

namespace brisvane {

/// The system's message for `code`, without the line end and the full stop some systems end it
/// with (trailing spaces, periods, carriage returns and line feeds are dropped), then
/// " (os error <code>)". The one rule for every error text below.
[[nodiscard]] std::string describe_os_error(std::string_view message, long code);

/// The description of a C library error number (errno).
[[nodiscard]] std::string os_error_description(int error_number);

}  // namespace brisvane
