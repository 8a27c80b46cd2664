// Strict reading of service answers into records, and compact writing of records for the page.
#include "services/records.hpp"

#include <array>
#include <cmath>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "text/json_text.hpp"

namespace brisvane {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Reading takes two stages: parse_body turns the body into one JSON value while watching for
// repeated field keys, then field_values checks a record against a table of rules and returns
// pointers to its values in table order. The build functions pick those pointers by position, so
// the rows of a table and the indices used on them must change together. The first check that
// fails ends the read with a ReadFailure. Writing goes the other way: each to_json_text overload
// fills an ordered_json and hands it to dump.
enum class FieldType { string, boolean, number };

// The key is a view, so it must refer to text that outlives the rule, as the literals in the
// tables below do.
struct FieldRule {
    std::string_view key;
    FieldType type;
};

// Row order is also the order of the array form: ["a","b","c"] reads as first_name a, last_name b,
// username c. Swapping two rows of the same type would pass each check and still exchange the
// values.
constexpr std::array info_fields{FieldRule{"first_name", FieldType::string}, FieldRule{"last_name", FieldType::string},
                                 FieldRule{"username", FieldType::string}};
constexpr std::array question_fields{FieldRule{"question", FieldType::string}, FieldRule{"answer", FieldType::string}};
constexpr std::array jwt_fields{FieldRule{"jwt_token", FieldType::string}, FieldRule{"user_id", FieldType::string},
                                FieldRule{"valid", FieldType::boolean}};
constexpr std::array skill_fields{FieldRule{"skill_name", FieldType::string},
                                  FieldRule{"progression", FieldType::number}};

std::unexpected<ReadFailure> failure(std::string reason)
{
    return std::unexpected(ReadFailure{std::move(reason)});
}

bool is_field(std::span<const FieldRule> fields, std::string const& key)
{
    for (auto const& field : fields)
        if (field.key == key) return true;
    return false;
}

/// Parses the whole body as one JSON value. The DOM parser keeps the last of two equal keys, so
/// a callback watches the objects at `record_depth` (1: the top-level value, 2: the elements of a
/// top-level array) and reports a field key that occurs twice in one of them.
std::expected<json, ReadFailure> parse_body(std::string_view body, std::span<const FieldRule> fields,
                                            std::size_t record_depth)
{
    if (auto fault = not_json_text(body)) return failure(std::move(*fault));

    struct Container {
        bool is_object;
        std::set<std::string> keys;
    };
    // Mirrors the containers the parser is inside, innermost last, so its size is the current
    // depth.
    std::vector<Container> open;
    std::string repeated;

    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: open.push_back({true, {}}); break;
        case json::parse_event_t::array_start: open.push_back({false, {}}); break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!open.empty()) open.pop_back();
            break;
        case json::parse_event_t::key:
            // A key arrives after its object was pushed: in {"question":"a"} the depth is 1, in
            // [{"skill_name":"a"}] it is 2. Keys of objects nested deeper are not examined.
            if (open.size() == record_depth && open.back().is_object && parsed.is_string()) {
                auto const& key = parsed.get_ref<std::string const&>();
                // The order of the tests matters: a key that is no field is never inserted, so
                // unknown keys may repeat. In {"question":"a","question":"b"} the second insert
                // fails and `question` is remembered; later repeats leave that first name in
                // place.
                if (is_field(fields, key) && !open.back().keys.insert(key).second && repeated.empty()) repeated = key;
            }
            break;
        case json::parse_event_t::value: break;
        }
        // Returning false would make the parser drop the element from the result.
        return true;
    };

    // Without exceptions a syntax error yields a discarded value, which is tested before
    // `repeated`, so a malformed body is reported as such even if a key was repeated in it.
    json value = json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return failure("not one well-formed JSON value");
    if (!repeated.empty()) return failure("duplicate field `" + repeated + "`");
    return value;
}

bool has_type(json const& value, FieldType type)
{
    switch (type) {
    case FieldType::string: return value.is_string();
    case FieldType::boolean: return value.is_boolean();
    // Integers count as numbers too, and get<double> converts them: 3 reads as 3.0.
    case FieldType::number: return value.is_number() && std::isfinite(value.get<double>());
    }
    return false;
}

/// The record's field values in declared order, from its object form or its array form.
std::expected<std::vector<json const*>, ReadFailure> field_values(json const& record, std::span<const FieldRule> fields)
{
    // The pointers refer into `record`, so the parsed value must stay alive and unchanged until
    // the build function has copied from them.
    std::vector<json const*> values;
    if (record.is_object()) {
        for (auto const& field : fields) {
            auto found = record.find(std::string(field.key));
            if (found == record.end()) return failure("missing field `" + std::string(field.key) + "`");
            values.push_back(&*found);
        }
    } else if (record.is_array()) {
        // Array elements carry no names, so only an exact count can be matched to the rules: three
        // values for question_fields are refused. The check also keeps the indexing below in
        // range.
        if (record.size() != fields.size())
            return failure("array of " + std::to_string(record.size()) + " values for a record of "
                           + std::to_string(fields.size()) + " fields");
        for (auto const& element : record)
            values.push_back(&element);
    } else {
        return failure("expected an object or an array, found " + std::string(record.type_name()));
    }
    // Both forms have left exactly one value per rule here, so values[i] belongs to fields[i].
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!has_type(*values[i], fields[i].type))
            return failure("field `" + std::string(fields[i].key) + "` has the wrong type");
    return values;
}

// get_ref throws when the value is not a string, so call this only on values that has_type has
// accepted as strings.
std::string const& text(json const* value)
{
    return value->get_ref<std::string const&>();
}

using FieldValues = std::vector<json const*>;

SkillProgression skill_from(FieldValues const& v)
{
    return SkillProgression{text(v[0]), v[1]->get<double>()};
}

/// Reads one record from the whole body and builds it from its checked field values.
template <typename Build>
auto read_record(std::string_view body, std::span<const FieldRule> fields, Build build)
    -> std::expected<decltype(build(FieldValues{})), ReadFailure>
{
    auto value = parse_body(body, fields, 1);
    if (!value) return std::unexpected(value.error());
    auto values = field_values(*value, fields);
    if (!values) return std::unexpected(values.error());
    return build(*values);
}

// An indent of -1 gives the single-line form, and false leaves non-ASCII text unescaped. With
// `replace`, a byte that is not valid UTF-8 comes out as U+FFFD instead of making dump throw.
std::string dump(ordered_json const& value)
{
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::expected<Info, ReadFailure> read_info(std::string_view body)
{
    return read_record(body, info_fields, [](FieldValues const& v) {
        return Info{text(v[0]), text(v[1]), text(v[2])};
    });
}

std::expected<QuestionPair, ReadFailure> read_question_pair(std::string_view body)
{
    return read_record(body, question_fields, [](FieldValues const& v) {
        return QuestionPair{text(v[0]), text(v[1])};
    });
}

std::expected<JwtToken, ReadFailure> read_jwt_token(std::string_view body)
{
    return read_record(body, jwt_fields, [](FieldValues const& v) {
        // A `valid` of false is not a read failure; it is passed on in the record.
        return JwtToken{text(v[0]), text(v[1]), v[2]->get<bool>()};
    });
}

std::expected<std::vector<SkillProgression>, ReadFailure> read_skill_progress(std::string_view body)
{
    // The records are the elements of the top-level array, hence depth 2; each element has its own
    // key set, so the same key in two elements is no duplicate.
    auto value = parse_body(body, skill_fields, 2);
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return failure("expected an array, found " + std::string(value->type_name()));
    std::vector<SkillProgression> list;
    list.reserve(value->size());
    for (auto const& element : *value) {
        // One bad element fails the whole read and the skills gathered so far are dropped; an
        // empty array gives an empty list.
        auto values = field_values(element, skill_fields);
        if (!values) return std::unexpected(values.error());
        list.push_back(skill_from(*values));
    }
    return list;
}

std::expected<std::vector<std::string>, ReadFailure> read_string_list(std::string_view body)
{
    // No rules and depth 0 switch the duplicate check off, since a key is only met inside an open
    // object, at depth 1 or more.
    auto value = parse_body(body, {}, 0);
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return failure("expected an array, found " + std::string(value->type_name()));
    std::vector<std::string> list;
    list.reserve(value->size());
    for (auto const& element : *value) {
        if (!element.is_string())
            return failure("array element is " + std::string(element.type_name()) + ", not a string");
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::string to_json_text(Info const& info)
{
    // ordered_json keeps insertion order, so these assignments fix the key order. Plain json would
    // sort the keys and, for a QuestionPair, put answer before question.
    ordered_json out;
    out["first_name"] = info.first_name;
    out["last_name"] = info.last_name;
    out["username"] = info.username;
    return dump(out);
}

std::string to_json_text(QuestionPair const& pair)
{
    ordered_json out;
    out["question"] = pair.question;
    out["answer"] = pair.answer;
    return dump(out);
}

std::string to_json_text(std::vector<SkillProgression> const& list)
{
    // A default-constructed value is null, so without this an empty list would be written as null
    // instead of [].
    ordered_json out = ordered_json::array();
    for (auto const& skill : list) {
        ordered_json element;
        element["skill_name"] = skill.skill_name;
        element["progression"] = skill.progression;
        out.push_back(std::move(element));
    }
    return dump(out);
}

std::string to_json_text(std::vector<std::string> const& list)
{
    // Keep the parentheses: braces can be taken as an initializer list and wrap the list in a
    // second array.
    return dump(ordered_json(list));
}

}  // namespace brisvane
