// A member named twice is refused: which of the two counts would otherwise depend on the parser, and a proxy
// or a log reading the first could disagree with us reading the last.
#include "service/json_body.hpp"

#include <set>
#include <string>
#include <vector>

namespace practice {

std::optional<nlohmann::json> exact_object(std::string_view body, std::initializer_list<char const*> names)
{
    using Event = nlohmann::json::parse_event_t;
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto watch = [&](int, Event event, nlohmann::json& parsed) {
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end && !open_objects.empty()) {
            open_objects.pop_back();
        } else if (event == Event::key && !open_objects.empty()) {
            duplicate = duplicate || !open_objects.back().insert(parsed.get<std::string>()).second;
        }
        return true;
    };
    auto value = nlohmann::json::parse(body, watch, false);
    if (duplicate || value.is_discarded() || !value.is_object() || value.size() != names.size()) return std::nullopt;
    for (char const* name : names) {
        if (!value.contains(name)) return std::nullopt;
    }
    return value;
}

bool all_strings(nlohmann::json const& object)
{
    for (auto const& member : object) {
        if (!member.is_string()) return false;
    }
    return true;
}

}  // namespace practice
