// Text checks the service applies to names arriving from clients (UTF-8, code points, path segments), and
// escaping for the log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace practice {

/// Number of Unicode code points in `text`, or nullopt when it is not well-formed UTF-8.
[[nodiscard]] std::optional<std::size_t> count_code_points(std::string_view text);

/// True when `text` holds a C0 or C1 control character (Unicode category Cc).
[[nodiscard]] bool has_control_character(std::string_view text);

/// `text` fit for one log line: control bytes (C0, DEL), bytes above 0x7F and backslashes become \xHH,
/// so nothing a client sends can start a forged line or move the terminal's cursor.
[[nodiscard]] std::string escape_for_log(std::string_view text);

/// Decodes %XX escapes of one raw path segment; nullopt for a malformed escape.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view segment);

}  // namespace practice
