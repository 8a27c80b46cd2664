// The text of an HTTP status, as the failures that name a status show it.
#pragma once

#include <string>

namespace brisvane {

/// "409 Conflict": the code, one space and its standard reason phrase, or "<unknown status code>".
[[nodiscard]] std::string status_text(int code);

}  // namespace brisvane
