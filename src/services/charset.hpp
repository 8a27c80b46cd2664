// Body text in a named charset: the shared UTF-8 and UTF-16 decoders, and the platform's converters
// for everything else (ICU on Linux, the system's code pages on Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

/// `bytes` as UTF-8, each maximal malformed subpart replaced by one U+FFFD.
[[nodiscard]] std::string decode_utf8(std::string_view bytes);

enum class Endian { little, big };

/// UTF-16 code units to UTF-8; an unpaired surrogate or an odd last byte becomes U+FFFD.
[[nodiscard]] std::string decode_utf16(std::string_view bytes, Endian endian);

/// `bytes` decoded from the charset that `label` (trimmed, not empty) names, as UTF-8 with U+FFFD
/// for what cannot be mapped; nothing when this system knows no such charset.
[[nodiscard]] std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

}  // namespace brisvane
