// Encoding labels as the web reads them (the WHATWG Encoding Standard's table): the one place that
// decides which encoding a charset label names, shared by every platform.
#pragma once

#include <optional>
#include <string_view>

namespace brisvane {

/// The standard's name of the encoding `label` stands for ("UTF-8", "windows-1252", "Shift_JIS",
/// "replacement", ...), or nothing for a label the standard does not know (then text is UTF-8).
/// ASCII letters match without regard to case; surrounding ASCII white space is ignored. So
/// "latin1", "ISO-8859-1" and "us-ascii" all name windows-1252, and "utf-7" names nothing.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace brisvane
