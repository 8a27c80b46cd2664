// Decoding of the web's legacy encodings (single-byte code pages and the East Asian multi-byte
// ones): one interface, one file per platform, each mapping the Encoding Standard's names onto the
// system's own converters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

/// `bytes` in the legacy encoding `encoding` (a name as encoding_for_label gives it, such as
/// "windows-1252" or "Shift_JIS") as UTF-8, every malformed or unmappable sequence as U+FFFD;
/// nothing when this system cannot decode that encoding (the caller then reads UTF-8).
[[nodiscard]] std::optional<std::string> decode_legacy(std::string_view bytes, std::string_view encoding);

}  // namespace brisvane
