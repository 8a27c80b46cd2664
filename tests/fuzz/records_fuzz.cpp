// The record readers of every answer shape: any body ends in a record or a read failure, never
// a crash; a record read back from its own compact form is the same record; a value followed
// by anything but white space, or preceded by a byte-order mark, is refused.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "services/records.hpp"

namespace {

using namespace brisvane;
using fuzz::require;

bool operator_eq(Info const& a, Info const& b)
{
    return a.first_name == b.first_name && a.last_name == b.last_name && a.username == b.username;
}
bool operator_eq(QuestionPair const& a, QuestionPair const& b)
{
    return a.question == b.question && a.answer == b.answer;
}
bool operator_eq(std::vector<SkillProgression> const& a, std::vector<SkillProgression> const& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].skill_name != b[i].skill_name || a[i].progression != b[i].progression) return false;
    return true;
}
bool operator_eq(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    return a == b;
}
bool operator_eq(JwtToken const& a, JwtToken const& b)
{
    return a.jwt_token == b.jwt_token && a.user_id == b.user_id && a.valid == b.valid;
}

/// The properties every reader keeps, whatever the record.
template <typename Read>
void check_reader(Read read, std::string const& body, char const* name)
{
    auto record = read(body);
    if (!record) return;
    // White space around the value is allowed; anything else after it, a NUL included, is not.
    auto padded = read(" \t\r\n" + body + "\n ");
    require(padded && operator_eq(*padded, *record), "white space around a value is allowed", name);
    require(!read(body + std::string("\0", 1)), "a NUL after the value is refused", name);
    require(!read(body + "x"), "bytes after the value are refused", name);
    require(!read("\xEF\xBB\xBF" + body), "a byte-order mark before the value is refused", name);
    if constexpr (requires { to_json_text(*record); }) {
        auto again = read(to_json_text(*record));
        require(again && operator_eq(*again, *record), "a record reads back from its own compact form", name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string body(reinterpret_cast<char const*>(data), size);
    check_reader(read_info, body, "read_info");
    check_reader(read_question_pair, body, "read_question_pair");
    check_reader(read_jwt_token, body, "read_jwt_token");
    check_reader(read_skill_progress, body, "read_skill_progress");
    check_reader(read_string_list, body, "read_string_list");
    return 0;
}
