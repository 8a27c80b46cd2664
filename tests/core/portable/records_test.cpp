// Strict reading of service answers into records, and the compact form written for the page.
#include <gtest/gtest.h>

#include <functional>

#include "services/records.hpp"

namespace brisvane {
namespace {

struct InfoCase {
    char const* name;
    std::string body;
    bool reads;
};

// Both forms of a record are read, an object by its keys and an array by position, and the array
// must have exactly three elements. Strictness applies to the known fields: a repeated first_name
// is refused even when both values agree, while an unknown member may hold anything, even an
// object that repeats a key.
TEST(Records, InfoReadsOnlyACompleteWellTypedRecord)
{
    std::vector<InfoCase> const cases{
        {"object", R"({"first_name":"Ada","last_name":"L","username":"ada"})", true},
        {"keys in any order, white space around",
         " \n{\"username\":\"ada\",\"last_name\":\"L\",\"first_name\":\"Ada\"}\t\r\n", true},
        {"unknown members of any kind",
         R"({"id":7,"email":null,"x":{"a":1,"a":2},"first_name":"Ada","last_name":"L","username":"ada","y":[1]})",
         true},
        {"array form", R"(["Ada","L","ada"])", true},
        {"array of two", R"(["Ada","L"])", false},
        {"array of four", R"(["Ada","L","ada","x"])", false},
        {"missing last_name", R"({"first_name":"Ada","username":"ada"})", false},
        {"null last_name", R"({"first_name":"Ada","last_name":null,"username":"ada"})", false},
        {"number as string field", R"({"first_name":"Ada","last_name":5,"username":"ada"})", false},
        {"repeated field", R"({"first_name":"Ada","first_name":"Ada","last_name":"L","username":"ada"})", false},
        {"text after the value", R"({"first_name":"Ada","last_name":"L","username":"ada"}x)", false},
        {"two values", R"({"first_name":"Ada","last_name":"L","username":"ada"} {})", false},
        {"byte-order mark", "\xEF\xBB\xBF{\"first_name\":\"Ada\",\"last_name\":\"L\",\"username\":\"ada\"}", false},
        {"empty body", "", false},
        {"malformed", R"({"first_name":"Ada",)", false},
        {"a string", R"("Ada")", false},
    };
    // Every row that reads must spell the same Ada, L and ada, since the field checks are shared.
    // They run only where success was expected, so a row accepted by mistake reports that one
    // fault and no more.
    for (auto const& c : cases) {
        auto info = read_info(c.body);
        EXPECT_EQ(info.has_value(), c.reads) << c.name;
        if (info && c.reads) {
            EXPECT_EQ(info->first_name, "Ada") << c.name;
            EXPECT_EQ(info->last_name, "L") << c.name;
            EXPECT_EQ(info->username, "ada") << c.name;
        }
    }
}

TEST(Records, StringFieldsKeepEscapesResolvedAndNothingTrimmed)
{
    auto pair = read_question_pair(R"({"question":" 1\/2 \u00e9\n","answer":""})");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->question, " 1/2 \xC3\xA9\n");
    EXPECT_EQ(pair->answer, "");
    EXPECT_FALSE(read_question_pair(R"({"question":"q","answer":"a","answer":"b"})"));
}

// No conversion between JSON types: the number 42 is not a user_id, and neither "true" nor 1 is a
// boolean. A token with valid set to false still reads, so acting on that flag is left to the
// caller.
TEST(Records, JwtTokenTypesAreExact)
{
    struct Case {
        char const* body;
        bool reads;
    };
    std::vector<Case> const cases{
        {R"({"jwt_token":"t","user_id":"42","valid":true})", true},
        {R"({"jwt_token":"t","user_id":"42","valid":false})", true},
        {R"(["t","42",true])", true},
        {R"({"jwt_token":"t","user_id":42,"valid":true})", false},
        {R"({"jwt_token":"t","user_id":"42","valid":"true"})", false},
        {R"({"jwt_token":"t","user_id":"42","valid":1})", false},
        {R"({"jwt_token":"t","user_id":"42"})", false},
        {R"({"jwt_token":"t","valid":true})", false},
        {R"({"user_id":"42","valid":true})", false},
    };
    for (auto const& c : cases) {
        auto token = read_jwt_token(c.body);
        EXPECT_EQ(token.has_value(), c.reads) << c.body;
        if (token) {
            EXPECT_EQ(token->jwt_token, "t");
        }
    }
}

TEST(Records, ProgressListIsAllOrNothing)
{
    // Mixes both key orders and the array form in one list. Whole numbers are taken as
    // progressions too, and -2.5e-1 reads as -0.25.
    auto list = read_skill_progress(
        R"([{"skill_name":"b","progression":1},{"progression":-2.5e-1,"skill_name":"a"},["c",3]])");
    ASSERT_TRUE(list);
    // Has to stop the test on a mismatch, because the lines below index the list without a check.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].skill_name, "b");
    EXPECT_DOUBLE_EQ((*list)[0].progression, 1.0);
    EXPECT_DOUBLE_EQ((*list)[1].progression, -0.25);
    EXPECT_EQ((*list)[2].skill_name, "c");

    // An empty list is a success with no elements, distinct from the empty body below, which is a
    // failure.
    auto empty = read_skill_progress(" [] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // One bad element refuses the whole list, even after a good one, so a caller never gets part
    // of it. 1e999 is well-formed JSON but beyond the range of a double, and a lone record is not
    // taken as a list of one.
    for (char const* body :
         {R"([{"skill_name":"a","progression":"0.5"}])", R"([{"skill_name":"a","progression":1},{"skill_name":"b"}])",
          R"([{"skill_name":"a","progression":1,"progression":2}])", R"([{"skill_name":"a","progression":1e999}])",
          R"({"skill_name":"a","progression":1})", R"([null])", ""})
        EXPECT_FALSE(read_skill_progress(body)) << body;
}

TEST(Records, TopicListTakesOnlyStrings)
{
    // Order, duplicates and surrounding spaces all survive, so the list is neither sorted, made
    // unique nor trimmed.
    auto list = read_string_list(R"(["b"," a ","b"])");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string>{"b", " a ", "b"}));
    for (char const* body : {R"(["a",1])", R"(["a",null])", R"({"a":"b"})", R"("a")", R"(["a"] ])", ""})
        EXPECT_FALSE(read_string_list(body)) << body;
}

TEST(Records, EveryReaderRefusesANulByteAfterTheValue)
{
    // The JSON reader takes a NUL byte for the end of its input; for us it is text after the value.
    std::string const nul_junk("\0garbage", 8);
    struct Case {
        char const* reader;
        std::string valid;
        std::function<bool(std::string_view)> reads;
    };
    std::vector<Case> const cases{
        {"info", R"(["Ada","L","ada"])", [](std::string_view b) { return read_info(b).has_value(); }},
        {"question", R"({"question":"q","answer":"a"})",
         [](std::string_view b) { return read_question_pair(b).has_value(); }},
        {"jwt", R"({"jwt_token":"t","user_id":"1","valid":true})",
         [](std::string_view b) { return read_jwt_token(b).has_value(); }},
        {"progress", "[]", [](std::string_view b) { return read_skill_progress(b).has_value(); }},
        {"topics", R"(["a"])", [](std::string_view b) { return read_string_list(b).has_value(); }},
    };
    // The valid body is read first, so the refusals after it can only come from the added bytes.
    for (auto const& c : cases) {
        EXPECT_TRUE(c.reads(c.valid)) << c.reader;
        // nul_junk is built with its length, one NUL and seven letters. Built from the literal
        // alone it would end at the NUL and be empty, and this would test the valid body again.
        EXPECT_FALSE(c.reads(c.valid + nul_junk)) << c.reader;
        // White space after the value is allowed, so this checks that a NUL behind it is still
        // found.
        EXPECT_FALSE(c.reads(c.valid + " " + std::string(1, '\0'))) << c.reader;
        EXPECT_FALSE(c.reads(std::string(1, '\0') + c.valid)) << c.reader;
    }
}

// The texts are compared byte for byte, so key order and the absence of spaces are fixed as well.
// A quote inside a string is escaped, a whole progression keeps its fraction as 1.0, and an empty
// list is written as [] and not null.
TEST(Records, WrittenCompactlyInFieldOrder)
{
    EXPECT_EQ(to_json_text(Info{"A\"da", "L", "ada"}), R"({"first_name":"A\"da","last_name":"L","username":"ada"})");
    EXPECT_EQ(to_json_text(QuestionPair{"1+1?", "2"}), R"({"question":"1+1?","answer":"2"})");
    EXPECT_EQ(to_json_text(std::vector<SkillProgression>{{"x", 1.0}, {"y", 0.125}}),
              R"([{"skill_name":"x","progression":1.0},{"skill_name":"y","progression":0.125}])");
    EXPECT_EQ(to_json_text(std::vector<SkillProgression>{}), "[]");
    EXPECT_EQ(to_json_text(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
}

}  // namespace
}  // namespace brisvane
