// Reading request bodies: JSON objects with exactly the members an endpoint names.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace practice {

/// The body as an object whose members are exactly `names`; nullopt for anything else: malformed JSON, another
/// type, a missing or extra member, or a member named twice (anywhere in the document).
[[nodiscard]] std::optional<nlohmann::json> exact_object(std::string_view body,
                                                         std::initializer_list<char const*> names);

/// True when every member of `object` is a string.
[[nodiscard]] bool all_strings(nlohmann::json const& object);

}  // namespace practice
