// What the JSON reader quietly takes for JSON text although it is none, for every reader of
// service answers and token payloads that must see exactly one JSON value and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

/// Why `text` is not JSON text in a way nlohmann's reader would let pass: it skips a UTF-8
/// byte-order mark before the value, and takes a NUL byte for the end of its input, ignoring
/// whatever follows. A NUL can never be part of JSON text (not even inside a string), so either
/// one makes the text unreadable. Nothing when neither occurs.
[[nodiscard]] inline std::optional<std::string> not_json_text(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF")) return "byte-order mark before the value";
    if (auto nul = text.find('\0'); nul != std::string_view::npos) return "NUL byte at offset " + std::to_string(nul);
    return std::nullopt;
}

}  // namespace brisvane
