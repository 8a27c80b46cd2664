// Every command through Core::dispatch against in-process HTTPS peers: what is sent, what the
// page receives, and what the token files hold afterwards.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>

#include "auth/token_store.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

using testing::Answer;
using testing::Recorded;
using testing::TestPeer;
using json = nlohmann::json;

// Runs commands on a Core joined to two peers, one for accounts and progress and one for topics
// and questions, and checks the requests, the results and the stored tokens. The access token is
// kept in jwt.txt and the refresh token in refresh.txt. A command that needs an access token uses
// the stored one or first exchanges the refresh token at /accounts/validate. Tests therefore
// prepare token files and peer answers before the run. The later ones turn on timing: renewals
// that overlap, and a sign-out during a renewal.
std::string const refresh = "refresh-token-1";
// Its token differs from those the tests store beforehand, so finding NEW.TOKEN.x in jwt.txt or in
// a header proves that an exchange took place.
std::string const jwt_answer = R"({"jwt_token":"NEW.TOKEN.x","user_id":"42","valid":true})";

class Commands : public ::testing::Test {
protected:
    TestPeer knowledge;
    TestPeer questions;
    testing::TempDir data;
    // Declared after the peers because it needs their URLs, which also means it is destroyed
    // before them.
    std::unique_ptr<Core> core = testing::start_core(knowledge.base_url(), questions.base_url());

    CommandResult run(std::string const& name, json arguments) { return testing::run_command(*core, name, arguments); }
    json dir_args() const { return {{"app_data_dir", data.str()}}; }

    // An empty optional leaves the file as it is and does not delete it. A test that needs a
    // missing file after an earlier store must remove it itself.
    void store_tokens(std::optional<std::string> access, std::optional<std::string> refresh_token)
    {
        if (access) {
            ASSERT_TRUE(auth::store_access_token(data.str(), *access));
        }
        if (refresh_token) {
            ASSERT_TRUE(auth::store_refresh_token(data.str(), *refresh_token));
        }
    }
    // A missing file and an unreadable one both come back as nullopt, so this cannot tell them
    // apart.
    std::optional<std::string> stored_access() const
    {
        auto token = auth::read_access_token(data.str());
        return token ? std::optional(*token) : std::nullopt;
    }
    std::optional<std::string> stored_refresh() const
    {
        auto token = auth::read_refresh_token(data.str());
        return token ? std::optional(*token) : std::nullopt;
    }
};

// A path given where a directory is expected: every store into it fails.
std::string file_as_directory(testing::TempDir const& data)
{
    auto path = data.path() / "plain-file";
    std::ofstream(path) << "x";
    return path.string();
}

TEST_F(Commands, CheckSignInStatusExchangesTheRefreshToken)
{
    struct Case {
        char const* name;
        Answer answer;
        char const* result;
    };
    // The body alone decides: a complete object with its three members counts whatever the status
    // or the value of `valid`, and trailing text or a missing member makes it "false". The NUL
    // case gives the length 5 because a C string starting with NUL would add nothing.
    std::vector<Case> const cases{
        {"a JwtToken", {200, jwt_answer}, "true"},
        {"valid false still counts", {200, R"({"jwt_token":"NEW.TOKEN.x","user_id":"1","valid":false})"}, "true"},
        {"error status with a JwtToken", {500, jwt_answer}, "true"},
        {"no valid member", {200, R"({"jwt_token":"NEW.TOKEN.x","user_id":"1"})"}, "false"},
        {"text after the object", {200, jwt_answer + " x"}, "false"},
        {"a NUL byte after the object", {200, jwt_answer + std::string("\0junk", 5)}, "false"},
        {"an HTML error page", {500, "<html></html>", "text/html"}, "false"},
    };
    for (auto const& c : cases) {
        // Resets both files for each case, since a successful case before it has replaced OLD.
        store_tokens("OLD", refresh + "\n");
        knowledge.answer_always(c.answer);
        auto result = run("check_sign_in_status", dir_args());
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, c.result) << c.name;
        // An exchange that fails must leave the earlier access token in place.
        EXPECT_EQ(stored_access(), std::string(c.result) == "true" ? "NEW.TOKEN.x" : "OLD") << c.name;
    }
    auto sent = knowledge.requests();
    // One request for each case also shows that a bad answer is not tried again.
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/accounts/validate");
    EXPECT_EQ(json::parse(sent[0].body), json({{"token", refresh + "\n"}}));  // the line end is part of it
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header_count("authorization"), 0u);
}

// A missing refresh token means "not signed in" and gives the plain result "false", where other
// commands pass on the read error.
TEST_F(Commands, CheckSignInStatusWithoutRefreshTokenAsksNoOne)
{
    EXPECT_EQ(run("check_sign_in_status", dir_args()), "false");
    EXPECT_TRUE(knowledge.requests().empty());
}

TEST_F(Commands, CheckSignInStatusReportsOnlyAFailedStore)
{
    // The exchange itself succeeds, so the store is the only step that can fail. This is the one
    // kind of failure here that comes back as an error instead of "false".
    knowledge.answer_always({200, jwt_answer});
    testing::TempDir other;
    ASSERT_TRUE(auth::store_refresh_token(other.str(), refresh));
    // jwt.txt is a directory here, so the file cannot be created.
    std::filesystem::create_directory(other.path() / "jwt.txt");
    auto result = run("check_sign_in_status", {{"app_data_dir", other.str()}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("File error: Failed to ")) << result.error();
    EXPECT_NE(result.error().find("jwt token"), std::string::npos) << result.error();
}

TEST_F(Commands, SignInStoresTheDecodedLoginAnswerAndItsExchange)
{
    // The login answer in UTF-16LE with a byte-order mark: "r1\n".
    std::string const utf16_body("\xFF\xFEr\0001\000\n\000", 8);
    // The login answers 401 and its body is still taken as the refresh token: sign-in does not
    // look at the status.
    knowledge.answer([&](Recorded const& request) {
        if (request.target == "/accounts/login") return Answer{401, utf16_body, "text/plain"};
        return Answer{200, jwt_answer};
    });
    // Neither level of new/dir exists yet, so sign-in has to create both. The empty username and
    // the password with a quote and a backslash show that values are sent as given, with JSON
    // escaping.
    auto result = run(
        "signin", {{"app_data_dir", (data.path() / "new" / "dir").string()}, {"username", ""}, {"password", "p\"w\\"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "null");

    auto sent = knowledge.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/accounts/login");
    EXPECT_EQ(json::parse(sent[0].body), json({{"username", ""}, {"password", "p\"w\\"}}));
    // The exchange gets the decoded text without the byte-order mark but with its line end, the
    // same text that is stored below.
    EXPECT_EQ(json::parse(sent[1].body), json({{"token", "r1\n"}}));
    EXPECT_EQ(auth::read_refresh_token((data.path() / "new" / "dir").string()), "r1\n");
    EXPECT_EQ(auth::read_access_token((data.path() / "new" / "dir").string()), "NEW.TOKEN.x");
}

// Here the login succeeds and the exchange does not. OLD-REFRESH must survive, so the new refresh
// token may not be stored until the exchange has given a usable answer.
TEST_F(Commands, SignInFailuresWriteNothing)
{
    store_tokens("OLD", "OLD-REFRESH");
    knowledge.answer([](Recorded const& request) {
        if (request.target == "/accounts/login") return Answer{200, "refresh"};
        return Answer{401, R"({"detail":"bad token"})"};
    });
    auto args = json{{"app_data_dir", data.str()}, {"username", "u"}, {"password", "p"}};
    EXPECT_EQ(run("signin", args),
              std::unexpected(std::string("Parse error: Failed to parse response: error decoding response body")));
    EXPECT_EQ(stored_access(), "OLD");
    EXPECT_EQ(stored_refresh(), "OLD-REFRESH");

    // A second Core on the same data directory, with nothing listening at its account service.
    // Only the start and the end of the message are compared because the address in between
    // varies.
    auto offline = testing::start_core(testing::closed_port_url(), questions.base_url());
    auto result = testing::run_command(*offline, "signin", args);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Post error: Failed to signin: error sending request for url (https://"))
        << result.error();
    EXPECT_TRUE(result.error().ends_with("/accounts/login)")) << result.error();
    EXPECT_EQ(stored_access(), "OLD");
}

TEST_F(Commands, SignInReportsAFailedStore)
{
    knowledge.answer([](Recorded const& request) {
        return request.target == "/accounts/login" ? Answer{200, "r"} : Answer{200, jwt_answer};
    });
    // Both requests succeed, so the error can only come from the directory step that precedes the
    // token files.
    auto result = run("signin", {{"app_data_dir", file_as_directory(data)}, {"username", "u"}, {"password", "p"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("File error: Failed to create directory: ")) << result.error();
}

TEST_F(Commands, ASignInCutShortNeverActsAsTheEarlierUser)
{
    auto const earlier = testing::unexpired_token("earlier-user");
    store_tokens(earlier, "earlier-refresh");
    // The new user's access token is long: under a file size limit refresh.txt can still be
    // written but jwt.txt cannot, so the sign-in stops between the two stores as a killed
    // process would.
    auto const long_token = testing::unexpired_token(std::string(64 * 1024, 's'));
    // Atomic because the peer's handler reads it on another thread while the test changes it.
    std::atomic<bool> signing_in = true;
    knowledge.answer([&](Recorded const& request) {
        if (request.target == "/accounts/login") return Answer{200, "new-refresh"};
        if (request.target == "/accounts/validate")
            return Answer{
                200,
                json{{"jwt_token", signing_in ? long_token : "NEW.TOKEN.x"}, {"user_id", "2"}, {"valid", true}}.dump()};
        return Answer{200, R"({"first_name":"New","last_name":"U","username":"new"})"};
    });
    {
        // SIGXFSZ ignored: a write past the limit then fails with EFBIG instead of killing us.
        auto const previous_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        // Only the soft limit is lowered. Keeping the hard limit lets the process raise the soft
        // one again without special rights.
        rlimit limited{16 * 1024, previous.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        auto result = run("signin", {{"app_data_dir", data.str()}, {"username", "new"}, {"password", "p"}});
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, previous_handler);
        // The limit and the signal handler apply to the whole process, so both are restored before
        // this assertion, which would otherwise leave the test with them still changed.
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("File error: Failed to write to jwt token file: ")) << result.error();
    }
    // Shows the state after the broken sign-in: the new refresh token is there and the earlier
    // user's access token is gone. Had the old jwt.txt stayed, it is unexpired and later commands
    // would go on as the earlier user.
    EXPECT_EQ(stored_refresh(), "new-refresh");
    EXPECT_EQ(stored_access(), std::nullopt);

    // From here the exchange returns the short token, so the next command can renew from the new
    // refresh token.
    signing_in = false;
    EXPECT_EQ(run("get_account_details", dir_args()), R"({"first_name":"New","last_name":"U","username":"new"})");
    auto sent = knowledge.requests();
    ASSERT_GE(sent.size(), 2u);
    // The last two requests are the renewal and then the account fetch, hence the check for at
    // least two before this index.
    EXPECT_EQ(json::parse(sent[sent.size() - 2].body), json({{"token", "new-refresh"}}));
    EXPECT_EQ(sent.back().header("authorization"), "Bearer NEW.TOKEN.x");
}

// The second call finds no files and fails with the bare error, without the "File error" prefix
// that a failed store carries.
TEST_F(Commands, SignOutDeletesBothFilesOnce)
{
    store_tokens("A", "R");
    EXPECT_EQ(run("handle_sign_out", dir_args()), "null");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "jwt.txt"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "refresh.txt"));
    auto again = run("handle_sign_out", dir_args());
    ASSERT_FALSE(again);
    EXPECT_FALSE(again.error().empty());
    EXPECT_FALSE(again.error().starts_with("File error")) << again.error();
}

TEST_F(Commands, AccountDetailsWithAStoredToken)
{
    auto token = testing::unexpired_token();
    store_tokens(token, std::nullopt);
    knowledge.answer_always({200, R"({"username":"ada","email":"a@b","first_name":"Ada","last_name":"L"})"});
    // The extra `topic` argument is ignored. The result keeps only three members in a fixed order,
    // so the `email` in the answer is dropped.
    EXPECT_EQ(run("get_account_details", {{"app_data_dir", data.str()}, {"topic", "stray"}}),
              R"({"first_name":"Ada","last_name":"L","username":"ada"})");

    auto sent = knowledge.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/accounts/fetch");
    EXPECT_EQ(sent[0].header_count("authorization"), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent[0].header_count("content-type"), 0u);
    EXPECT_EQ(sent[0].header_count("user-agent"), 0u);
    EXPECT_EQ(sent[0].header_count("cookie"), 0u);
    EXPECT_TRUE(sent[0].body.empty());

    // A 401 with JSON of another shape and a 200 with an empty body give the same parse error,
    // because the body is read without regard to the status.
    for (auto const& answer : {Answer{401, R"({"detail":"no"})"}, Answer{200, ""}}) {
        knowledge.answer_always(answer);
        EXPECT_EQ(run("get_account_details", dir_args()),
                  std::unexpected(std::string("Parse error: Failed to parse response: error decoding response body")));
    }
}

TEST_F(Commands, SignUpIsJudgedByStatusAlone)
{
    struct Case {
        int status;
        CommandResult result;
    };
    // Only 201 is success; even 200 is reported as an error. 499 has no standard reason phrase,
    // which brings out the placeholder text.
    std::vector<Case> const cases{
        {201, "null"},
        {200, std::unexpected(std::string("Post error: Failed to create account error code: 200 OK"))},
        {409, std::unexpected(std::string("Post error: Failed to create account error code: 409 Conflict"))},
        {499,
         std::unexpected(std::string("Post error: Failed to create account error code: 499 <unknown status code>"))},
    };
    // `app_data_dir` is passed although sign-up does not use it. It must not appear in the request
    // body, and nothing may be written to that directory.
    json const args{{"first_name", "A"},
                    {"last_name", ""},
                    {"username", "u\"q"},
                    {"password", "p\\w"},
                    {"app_data_dir", data.str()}};
    for (auto const& c : cases) {
        knowledge.answer_always({c.status, "not json at all"});
        EXPECT_EQ(run("handle_sign_up", args), c.result) << c.status;
    }
    auto sent = knowledge.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/accounts/register");
    EXPECT_EQ(json::parse(sent[0].body),
              json({{"first_name", "A"}, {"last_name", ""}, {"username", "u\"q"}, {"password", "p\\w"}}));
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(Commands, ProgressFetchAndUpdate)
{
    auto token = testing::unexpired_token();
    store_tokens(token, std::nullopt);
    // The update gets a 500 with an HTML page and still returns null, so its answer is not
    // examined. The fetch gets a 401 whose list is used all the same.
    knowledge.answer([](Recorded const& request) {
        if (request.method == "PATCH") return Answer{500, "<html>down</html>", "text/html"};
        return Answer{401, R"([{"skill_name":"a","progression":1},{"skill_name":"a","progression":0.5}])"};
    });
    // Progression is handled as a floating-point number, so the peer's 1 comes out as 1.0. The
    // duplicate skill is kept and the order does not change.
    EXPECT_EQ(run("handle_fetch_progression", dir_args()),
              R"([{"skill_name":"a","progression":1.0},{"skill_name":"a","progression":0.5}])");
    for (bool correct : {true, false})
        EXPECT_EQ(run("handle_update_progression",
                      {{"app_data_dir", data.str()}, {"skill", "Linear equations"}, {"correct", correct}}),
                  "null");

    auto sent = knowledge.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/students/skills/");
    EXPECT_EQ(sent[1].method, "PATCH");
    EXPECT_EQ(sent[1].target, "/students/skills/Linear%20equations/performance");
    EXPECT_EQ(sent[1].body, R"({"correct":true})");
    EXPECT_EQ(sent[2].body, R"({"correct":false})");
    EXPECT_EQ(sent[1].header("content-type"), "application/json");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer " + token);

    // One entry without `progression` spoils the whole list; the good entry before it is not
    // returned.
    knowledge.answer_always({200, R"([{"skill_name":"a","progression":1},{"skill_name":"b"}])"});
    EXPECT_EQ(run("handle_fetch_progression", dir_args()),
              std::unexpected(std::string("error decoding response body")));
    knowledge.answer_always({200, "[]"});
    EXPECT_EQ(run("handle_fetch_progression", dir_args()), "[]");
}

TEST_F(Commands, TopicsAndQuestionsComeFromTheQuestionService)
{
    store_tokens(testing::unexpired_token(), std::nullopt);
    questions.answer([](Recorded const& request) {
        if (request.target == "/modules") return Answer{500, R"([" b ","a","a"])"};
        if (request.target == "/generate/gone/") return Answer{404, R"({"detail":"unknown topic"})"};
        return Answer{200, R"({"answer":"","question":"1/2 + 1/4?"})"};
    });
    // The list is accepted despite the 500, and its strings come back with their spaces, order and
    // duplicate.
    EXPECT_EQ(run("handle_fetch_topics", dir_args()), R"([" b ","a","a"])");
    EXPECT_EQ(run("handle_generate_question", {{"app_data_dir", data.str()}, {"topic", "a/b?c d"}}),
              R"({"question":"1/2 + 1/4?","answer":""})");
    EXPECT_EQ(run("handle_generate_question", {{"app_data_dir", data.str()}, {"topic", "gone"}}),
              std::unexpected(std::string("error decoding response body")));
    // The topic becomes a path segment of the URL, and ".." is refused before anything is sent.
    // That is why four commands leave only three requests below.
    EXPECT_EQ(run("handle_generate_question", {{"app_data_dir", data.str()}, {"topic", ".."}}),
              std::unexpected(std::string("builder error")));

    auto sent = questions.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/modules");
    // Slash, question mark and space are percent-encoded, so the topic stays one path segment and
    // cannot start a query.
    EXPECT_EQ(sent[1].target, "/generate/a%2Fb%3Fc%20d/");
    // The stored token is unexpired, so no renewal reaches the account service.
    EXPECT_TRUE(knowledge.requests().empty());
}

TEST_F(Commands, AccessTokenIsRenewedOnlyWhenNeeded)
{
    struct Case {
        char const* name;
        std::optional<std::string> access;
        bool renews;
    };
    // The exp value 1 is one second into 1970, long past. Only the unexpired token is used as it
    // stands; the other three states lead to an exchange.
    std::vector<Case> const cases{
        {"unexpired", testing::unexpired_token("kept"), false},
        {"expired", testing::token_with_exp(1), true},
        {"not a token", std::string(""), true},
        {"missing", std::nullopt, true},
    };
    questions.answer_always({200, R"(["t"])"});
    knowledge.answer_always({200, jwt_answer});
    for (auto const& c : cases) {
        // Needed for the "missing" case, because store_tokens does not delete a file left by the
        // case before.
        std::filesystem::remove(data.path() / "jwt.txt");
        store_tokens(c.access, refresh);
        // The peer keeps its requests from all cases, so only the difference counts.
        auto before = knowledge.requests().size();
        ASSERT_EQ(run("handle_fetch_topics", dir_args()), R"(["t"])") << c.name;
        EXPECT_EQ(knowledge.requests().size() - before, c.renews ? 1u : 0u) << c.name;
        // `c.access` is read only for the case that does not renew, which has a value.
        auto expected = c.renews ? std::string("NEW.TOKEN.x") : *c.access;
        EXPECT_EQ(questions.requests().back().header("authorization"), "Bearer " + expected) << c.name;
        EXPECT_EQ(stored_access(), expected) << c.name;
    }
}

TEST_F(Commands, AccessTokenFailuresPassOnUnchanged)
{
    // Neither file: the refresh token's read error, with no prefix, and nothing is sent.
    auto none = run("handle_fetch_topics", dir_args());
    ASSERT_FALSE(none);
    EXPECT_FALSE(none.error().empty());
    EXPECT_FALSE(none.error().starts_with("File error")) << none.error();

    // jwt.txt that is not UTF-8: no renewal even with a refresh token present.
    store_tokens(std::nullopt, refresh);
    std::ofstream(data.path() / "jwt.txt", std::ios::binary) << "\xC3\x28";
    auto unreadable = run("get_account_details", dir_args());
    ASSERT_FALSE(unreadable);
    EXPECT_FALSE(unreadable.error().starts_with("Post error")) << unreadable.error();
    EXPECT_TRUE(knowledge.requests().empty());
    EXPECT_TRUE(questions.requests().empty());

    // A renewal whose exchange fails.
    std::filesystem::remove(data.path() / "jwt.txt");
    // The exchange is refused with an object that lacks the token members. The fetch reports the
    // exchange's own message, the same text a failed sign-in gives.
    knowledge.answer_always({403, "{}"});
    EXPECT_EQ(run("handle_fetch_progression", dir_args()),
              std::unexpected(std::string("Parse error: Failed to parse response: error decoding response body")));
}

TEST_F(Commands, ConcurrentRenewalsShareOneExchange)
{
    store_tokens(testing::token_with_exp(1), refresh);
    // The exchange is held for 300 ms so that the other commands find it still running and join
    // it.
    knowledge.answer([](Recorded const& request) {
        if (request.target == "/accounts/validate")
            return Answer{200, jwt_answer, "application/json", std::nullopt, std::chrono::milliseconds(300)};
        return Answer{200, "[]"};
    });
    questions.answer_always({200, R"(["t"])"});

    constexpr int calls = 8;
    std::vector<std::future<CommandResult>> answers;
    // Each command is started on its own thread: the four odd ones fetch topics from the question
    // service, the four even ones fetch progress from the account service.
    for (int i = 0; i < calls; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return run(i % 2 ? "handle_fetch_topics" : "handle_fetch_progression", dir_args());
        }));
    for (auto& answer : answers)
        EXPECT_TRUE(answer.get());
    // The exchange must come first: a progress request ahead of it would have gone out with the
    // expired token.
    EXPECT_EQ(knowledge.requests().front().target, "/accounts/validate");
    auto validations = std::ranges::count_if(knowledge.requests(),
                                             [](Recorded const& r) { return r.target == "/accounts/validate"; });
    EXPECT_EQ(validations, 1);
    EXPECT_EQ(stored_access(), "NEW.TOKEN.x");
}

TEST_F(Commands, ARenewalOvertakenBySignOutWritesNothing)
{
    store_tokens(testing::token_with_exp(1), refresh);
    // Holding the answer for 400 ms leaves time to sign out between the request's arrival and the
    // answer.
    knowledge.answer_always({200, jwt_answer, "application/json", std::nullopt, std::chrono::milliseconds(400)});
    questions.answer_always({200, R"(["t"])"});
    // Runs on another thread because the command stays blocked until the held answer comes. The
    // loop after it waits for the exchange to reach the peer, so the sign-out cannot run before
    // the renewal has begun.
    auto topics = std::async(std::launch::async, [&] { return run("handle_fetch_topics", dir_args()); });
    // Sign out while the exchange is held at the service.
    while (knowledge.requests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both files are still there at this point, so the sign-out succeeds.
    EXPECT_EQ(run("handle_sign_out", dir_args()), "null");
    EXPECT_EQ(topics.get(), R"(["t"])");  // the command begun before the sign-out still ends normally
    // Checked only after the topics command has ended, when the late answer has been dealt with.
    // Storing its token would have brought jwt.txt back and left a signed-out user with an access
    // token.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "jwt.txt"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "refresh.txt"));
}

}  // namespace
}  // namespace brisvane
