// Turns a text answer's bytes into UTF-8 by its charset, with byte-order-mark precedence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

/// Decodes `body` as text: a UTF-8, UTF-16LE or UTF-16BE byte-order mark wins and is removed;
/// otherwise the charset parameter of `content_type` names the encoding, UTF-8 when there is no
/// header, no charset or an unknown one. Malformed sequences become U+FFFD. Returns UTF-8.
[[nodiscard]] std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

/// The byte offset at which `bytes` stops being well-formed UTF-8 (overlong forms, surrogates and
/// code points above U+10FFFF are malformed), or nothing when all of it is well-formed.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

}  // namespace brisvane
