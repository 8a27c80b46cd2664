// Hundreds of commands in flight at once against slow services, every one needing a renewal of
// the expired access token, with a sign-out landing in the middle: no deadlock, no crash, every
// call answered exactly once with a success or a failure it may give, and no token left behind
// by a renewal or status check that the sign-out overtook.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

#include "auth/token_store.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"
#include "faults/token_files.hpp"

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

char const* const commands[] = {"get_account_details", "handle_fetch_topics", "handle_fetch_progression",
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
            answer.body = R"({"jwt_token":")" + testing::unexpired_token("renewed") + R"(","user_id":"1","valid":true})";
        } else if (request.target == "/accounts/fetch") {
            answer.body = R"({"first_name":"A","last_name":"B","username":"ab"})";
        } else if (request.method == "PATCH") {
            answer.status = 204;
        }
        return answer;
    });
    questions.answer([](Recorded const& request) {
        Answer answer{200, R"(["algebra"])", "application/json", std::nullopt, service_delay};
        if (request.target.starts_with("/generate/"))
            answer.body = R"({"question":"1+1","answer":"2"})";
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
                if (--outstanding == 0)
                    answered_all.notify_all();
            }
        });
        ASSERT_EQ(handled, Dispatch::handled);
    };
    int const sign_out = calls;
    for (int i = 0; i < calls; ++i) {
        char const* command = commands[i % std::size(commands)];
        nlohmann::json arguments = {{"app_data_dir", data.str()}, {"topic", "algebra"}, {"skill", "s"}, {"correct", true}};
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

}  // namespace
}  // namespace brisvane
