// The records exchanged with the services and the page, and their strict JSON forms.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

struct Info {
    std::string first_name;
    std::string last_name;
    std::string username;
};

struct QuestionPair {
    std::string question;
    std::string answer;
};

struct SkillProgression {
    std::string skill_name;
    double progression = 0.0;
};

/// The token exchange's answer; only jwt_token is used, the others must merely be well typed.
struct JwtToken {
    std::string jwt_token;
    std::string user_id;
    bool valid = false;
};

/// Why a body did not read as the expected record; callers report it only as a decode failure.
struct ReadFailure {
    std::string reason;
};

// Each reader takes the whole answer body: exactly one JSON value with nothing but white space
// around it; keys in any order, unknown keys skipped, each field exactly once, null fits no field;
// a record may also be the array of its field values in declared order.
[[nodiscard]] std::expected<Info, ReadFailure> read_info(std::string_view body);
[[nodiscard]] std::expected<QuestionPair, ReadFailure> read_question_pair(std::string_view body);
[[nodiscard]] std::expected<JwtToken, ReadFailure> read_jwt_token(std::string_view body);
[[nodiscard]] std::expected<std::vector<SkillProgression>, ReadFailure> read_skill_progress(std::string_view body);
[[nodiscard]] std::expected<std::vector<std::string>, ReadFailure> read_string_list(std::string_view body);

// Compact JSON for the page, keys in field order.
[[nodiscard]] std::string to_json_text(Info const& info);
[[nodiscard]] std::string to_json_text(QuestionPair const& pair);
[[nodiscard]] std::string to_json_text(std::vector<SkillProgression> const& list);
[[nodiscard]] std::string to_json_text(std::vector<std::string> const& list);

}  // namespace brisvane
