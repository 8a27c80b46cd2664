// Hundreds of commands in flight at once against slow services, every one needing a renewal of
// the expired access token, with a sign-out landing in the middle: no deadlock, no crash, every
// call answered exactly once with a success or a failure it may give, and no token left behind
// by a renewal or status check that the sign-out overtook.
// Then sign-ins racing each other, a sign-out and a renewal, in one core and in two cores on one
// directory (two cores share nothing but the files, as the app and brisvane-cli do): the token
// files always hold one user's pair, or none after a sign-out.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "auth/token_store.hpp"
#include "faults/token_files.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Recorded;
using testing::TestPeer;

/// 400 calls: well past the worker pool (4 threads) and the peers' 64 threads each, so calls
/// queue at every stage. Each answer is held 100 ms, so all of them are in flight together.
constexpr int calls = 400;
constexpr auto service_delay = 100ms;
/// Everything is answered within some 5 s here; a call still open after this is stuck.
constexpr auto deadline = 90s;

char const* const commands[] = {"get_account_details",      "handle_fetch_topics",       "handle_fetch_progression",
                                "handle_generate_question", "handle_update_progression", "check_sign_in_status"};

TEST(Concurrency, HundredsOfCallsWithRenewalsAndASignOutInTheMiddle)
{
    TestPeer knowledge(TestPeer::Identity::localhost, 64);
    TestPeer questions(TestPeer::Identity::localhost, 64);
    std::atomic<int> exchanges{0};
    knowledge.answer([&](Recorded const& request) {
        Answer answer{200, "[]", "application/json", std::nullopt, service_delay};
        if (request.target == "/accounts/validate") {
            ++exchanges;
            answer.body = R"({"jwt_token":")" + testing::unexpired_token("renewed")
                          + R"(","user_id":"1","valid":true})";
        } else if (request.target == "/accounts/fetch") {
            answer.body = R"({"first_name":"A","last_name":"B","username":"ab"})";
        } else if (request.method == "PATCH") {
            answer.status = 204;
        }
        return answer;
    });
    questions.answer([](Recorded const& request) {
        Answer answer{200, R"(["algebra"])", "application/json", std::nullopt, service_delay};
        if (request.target.starts_with("/generate/")) answer.body = R"({"question":"1+1","answer":"2"})";
        return answer;
    });

    testing::TempDir data;
    ASSERT_TRUE(auth::store_refresh_token(data.str(), "refresh-token"));
    ASSERT_TRUE(auth::store_access_token(data.str(), testing::token_with_exp(1)));
    auto core = testing::start_core(knowledge.base_url(), questions.base_url());

    std::mutex mutex;
    std::condition_variable answered_all;
    std::vector<int> answers(calls + 1, 0);
    std::vector<CommandResult> results(calls + 1);
    int outstanding = calls + 1;
    auto dispatch = [&](int index, char const* command, nlohmann::json arguments) {
        auto handled = core->dispatch(command, std::move(arguments), [&, index](CommandResult result) {
            std::lock_guard lock(mutex);
            if (++answers[index] == 1) {
                results[index] = std::move(result);
                if (--outstanding == 0) answered_all.notify_all();
            }
        });
        ASSERT_EQ(handled, Dispatch::handled);
    };
    int const sign_out = calls;
    for (int i = 0; i < calls; ++i) {
        char const* command = commands[i % std::size(commands)];
        nlohmann::json arguments
            = {{"app_data_dir", data.str()}, {"topic", "algebra"}, {"skill", "s"}, {"correct", true}};
        dispatch(i, command, arguments);
        if (i == calls / 2) {
            // Let the first half reach the services, then sign out under them.
            std::this_thread::sleep_for(service_delay / 2);
            dispatch(sign_out, "handle_sign_out", {{"app_data_dir", data.str()}});
        }
    }
    {
        std::unique_lock lock(mutex);
        if (!answered_all.wait_for(lock, deadline, [&] { return outstanding == 0; })) {
            std::fprintf(stderr, "%d of %d calls unanswered after %lld s: stuck\n", outstanding, calls + 1,
                         static_cast<long long>(deadline.count()));
            std::abort();  // the core cannot be shut down with calls stuck in it
        }
    }
    core.reset();  // waits for every task to end: a second reply would show up here

    int succeeded = 0;
    for (int i = 0; i <= calls; ++i) {
        ASSERT_EQ(answers[i], 1) << "call " << i;
        auto const& result = results[i];
        if (result) {
            ++succeeded;
            continue;
        }
        // After the sign-out a renewal finds no refresh token.
        EXPECT_EQ(result.error(), "No such file or directory (os error 2)") << "call " << i;
    }
    EXPECT_EQ(results[sign_out], "null");
    // Renewals under way together share one exchange: far fewer exchanges than calls.
    EXPECT_LT(exchanges.load(), calls / 4);
    // Nothing overtaken by the sign-out may write a token after it.
    EXPECT_EQ(testing::directory_bytes(data.path()), testing::DirectoryBytes{});
    std::printf("%d calls answered once each (%d succeeded), %d token exchanges\n", calls + 1, succeeded,
                exchanges.load());
    RecordProperty("calls", calls + 1);
}

/// A knowledge service with accounts: signing in as NAME gives the refresh token "refresh-NAME",
/// and exchanging that gives an access token whose last segment is NAME. `exchange_delay` holds
/// the exchange of the named user's refresh token.
void serve_accounts(TestPeer& peer, std::map<std::string, std::chrono::milliseconds> exchange_delay = {})
{
    peer.answer([exchange_delay](Recorded const& request) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (request.target == "/accounts/login")
            return Answer{200, "refresh-" + body.value("username", std::string()), "text/plain"};
        if (request.target == "/accounts/validate") {
            auto const user = body.value("token", std::string()).substr(std::string("refresh-").size());
            auto const delay = exchange_delay.contains(user) ? exchange_delay.at(user) : 0ms;
            return Answer{
                200,
                nlohmann::json{{"jwt_token", testing::unexpired_token(user)}, {"user_id", user}, {"valid", true}}
                    .dump(),
                "application/json", std::nullopt, delay};
        }
        if (request.target == "/accounts/fetch")
            return Answer{200, R"({"first_name":"A","last_name":"B","username":"ab"})"};
        return Answer{404, ""};
    });
}

/// The user whose pair the directory holds, "" when it holds neither file, or a description of
/// what it holds when the two files belong to different users or one is missing.
std::string pair_owner(std::string const& dir)
{
    auto refresh = auth::read_refresh_token(dir);
    auto access = auth::read_access_token(dir);
    if (!refresh && !access) return "";
    if (!refresh || !access)
        return std::string("half a pair: ") + (refresh ? "refresh.txt " + *refresh : "jwt.txt " + *access);
    auto const user = refresh->substr(std::string("refresh-").size());
    if (!access->ends_with("." + user))
        return "mixed: " + *refresh + " beside an access token of " + access->substr(access->rfind('.') + 1);
    return user;
}

std::future<CommandResult> dispatch_async(Core& core, std::string const& command, nlohmann::json arguments)
{
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    EXPECT_EQ(core.dispatch(command, std::move(arguments),
                            [promise](CommandResult result) { promise->set_value(std::move(result)); }),
              Dispatch::handled);
    return answer;
}

/// One core, as one process runs two calls; or two, as two processes share the directory.
struct Processes {
    char const* name;
    bool separate;
};
constexpr Processes process_cases[] = {{"one core", false}, {"two cores", true}};

TEST(Concurrency, TwoSignInsAtOnceLeaveThePairOfOneUser)
{
    // The stores of two sign-ins answered together overlap in some rounds; before their stores
    // became one step the pair came out mixed in 2 to 11 of 40.
    constexpr int rounds = 40;
    TestPeer knowledge(TestPeer::Identity::localhost, 16);
    serve_accounts(knowledge);
    for (auto const& processes : process_cases) {
        auto first = testing::start_core(knowledge.base_url(), knowledge.base_url());
        auto second = processes.separate ? testing::start_core(knowledge.base_url(), knowledge.base_url()) : nullptr;
        Core& other = second ? *second : *first;
        int mixed = 0;
        std::string first_mixed;
        for (int round = 0; round < rounds; ++round) {
            testing::TempDir data;
            auto ada = dispatch_async(*first, "signin",
                                      {{"app_data_dir", data.str()}, {"username", "ada"}, {"password", "p"}});
            auto bob = dispatch_async(other, "signin",
                                      {{"app_data_dir", data.str()}, {"username", "bob"}, {"password", "p"}});
            EXPECT_EQ(ada.get(), "null");
            EXPECT_EQ(bob.get(), "null");
            if (auto const owner = pair_owner(data.str()); owner != "ada" && owner != "bob" && mixed++ == 0)
                first_mixed = "round " + std::to_string(round) + ": " + owner;
        }
        EXPECT_EQ(mixed, 0) << processes.name << ", " << mixed << " of " << rounds << " rounds, first " << first_mixed;
    }
}

TEST(Concurrency, ASignOutDuringASignInWins)
{
    // The sign-in's exchange is held while the sign-out runs: the sign-in still answers success
    // (it was undone by the later sign-out) and stores nothing. In two cores the sign-out is seen
    // by refresh.txt going away, so the directory starts signed in as someone else.
    TestPeer knowledge(TestPeer::Identity::localhost, 16);
    serve_accounts(knowledge, {{"ada", 400ms}});
    for (auto const& processes : process_cases) {
        testing::TempDir data;
        ASSERT_TRUE(auth::store_refresh_token(data.str(), "refresh-zoe"));
        ASSERT_TRUE(auth::store_access_token(data.str(), testing::unexpired_token("zoe")));
        auto first = testing::start_core(knowledge.base_url(), knowledge.base_url());
        auto second = processes.separate ? testing::start_core(knowledge.base_url(), knowledge.base_url()) : nullptr;
        Core& other = second ? *second : *first;
        auto signin = dispatch_async(*first, "signin",
                                     {{"app_data_dir", data.str()}, {"username", "ada"}, {"password", "p"}});
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(testing::run_command(other, "handle_sign_out", {{"app_data_dir", data.str()}}), "null");
        EXPECT_EQ(signin.get(), "null") << processes.name;
        EXPECT_EQ(testing::directory_bytes(data.path()), testing::DirectoryBytes{}) << processes.name;
    }
}

TEST(Concurrency, ARenewalOvertakenInAnotherCoreStoresNothing)
{
    // A renewal of ada's expired access token is under way in one core while the other signs in
    // as bob, or signs out: ada's renewed token must land neither beside bob's refresh token nor
    // in the signed-out directory. The status check exchanges and stores the same way.
    TestPeer knowledge(TestPeer::Identity::localhost, 16);
    serve_accounts(knowledge, {{"ada", 400ms}});
    struct Case {
        char const* renewing;
        char const* other_command;
        nlohmann::json other_arguments;
        std::string owner;
    };
    Case const cases[] = {
        {"get_account_details", "signin", {{"username", "bob"}, {"password", "p"}}, "bob"},
        {"check_sign_in_status", "signin", {{"username", "bob"}, {"password", "p"}}, "bob"},
        {"get_account_details", "handle_sign_out", nlohmann::json::object(), ""},
        {"check_sign_in_status", "handle_sign_out", nlohmann::json::object(), ""},
    };
    for (auto const& c : cases) {
        testing::TempDir data;
        ASSERT_TRUE(auth::store_refresh_token(data.str(), "refresh-ada"));
        ASSERT_TRUE(auth::store_access_token(data.str(), testing::token_with_exp(1, "ada")));
        auto app = testing::start_core(knowledge.base_url(), knowledge.base_url());
        auto cli = testing::start_core(knowledge.base_url(), knowledge.base_url());
        auto renewing = dispatch_async(*app, c.renewing, {{"app_data_dir", data.str()}});
        std::this_thread::sleep_for(200ms);
        auto other_arguments = c.other_arguments;
        other_arguments["app_data_dir"] = data.str();
        EXPECT_EQ(testing::run_command(*cli, c.other_command, other_arguments), "null");
        EXPECT_TRUE(renewing.get()) << c.renewing;
        EXPECT_EQ(pair_owner(data.str()), c.owner) << c.renewing << " against " << c.other_command;
    }
}

}  // namespace
}  // namespace brisvane
