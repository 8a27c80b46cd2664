// The command table and argument binding: exact names, exact keys, exact JSON types.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

using json = nlohmann::json;

// Sends commands by name with JSON arguments to a Core and checks which are accepted, how bad
// arguments are reported and how many commands can run at once. Names and arguments are judged
// before any request or file access, so the rejection tests also look for an untouched peer and
// directory. Results arrive through callbacks; the concurrent tests collect them under a mutex or
// through promises and wait for all of them before their local state goes away.
TEST(Binding, RejectsTheFirstMissingOrMistypedKeyBeforeAnythingHappens)
{
    testing::TestPeer peer;
    testing::TempDir data;
    // Both service URLs lead to the one peer, so a request to either service would be recorded and
    // fail the check at the end.
    auto core = testing::start_core(peer.base_url(), peer.base_url());
    struct Case {
        char const* command;
        json arguments;
        std::string error;
    };
    // The error names the first bad key in the command's own order, not the order in the JSON. In
    // the fifth case `skill` has the wrong type, yet the missing `app_data_dir` is reported
    // because it comes first; in the sign-up case the mistyped `username` is reported before the
    // missing `password`. An argument value that is no object at all gets a message without a key.
    std::vector<Case> const cases{
        {"check_sign_in_status",
         {{"appDataDir", data.str()}},
         "invalid args `app_data_dir` for command `check_sign_in_status`: missing required key"},
        {"check_sign_in_status",
         {{"app_data_dir", nullptr}},
         "invalid args `app_data_dir` for command `check_sign_in_status`: expected a string, found null"},
        {"handle_update_progression",
         {{"app_data_dir", data.str()}, {"skill", "s"}, {"correct", "true"}},
         "invalid args `correct` for command `handle_update_progression`: expected a boolean, found a string"},
        {"handle_update_progression",
         {{"app_data_dir", data.str()}, {"skill", "s"}, {"correct", 1}},
         "invalid args `correct` for command `handle_update_progression`: expected a boolean, found a number"},
        {"handle_update_progression",
         {{"correct", true}, {"skill", json::array()}},
         "invalid args `app_data_dir` for command `handle_update_progression`: missing required key"},
        {"handle_update_progression",
         {{"app_data_dir", data.str()}, {"skill", json::array()}},
         "invalid args `skill` for command `handle_update_progression`: expected a string, found an array"},
        {"signin",
         {{"app_data_dir", data.str()}, {"username", "u"}, {"password", json::object()}},
         "invalid args `password` for command `signin`: expected a string, found an object"},
        {"handle_sign_up",
         {{"first_name", "a"}, {"last_name", "b"}, {"username", true}},
         "invalid args `username` for command `handle_sign_up`: expected a string, found a boolean"},
        {"get_account_details", json::array(),
         "invalid args for command `get_account_details`: expected an object of arguments, found an array"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(testing::run_command(*core, c.command, c.arguments), std::unexpected(c.error)) << c.command;
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST(Binding, OnlyTheNineExactNamesAreHandled)
{
    auto core = testing::start_core(testing::closed_port_url(), testing::closed_port_url());
    std::vector<std::string> names;
    for (auto const& command : command_table())
        names.emplace_back(command.name);
    // Comparing the whole vector fixes the order and the number of the names as well as their
    // spelling.
    EXPECT_EQ(names,
              (std::vector<std::string>{"check_sign_in_status", "signin", "handle_sign_out", "get_account_details",
                                        "handle_sign_up", "handle_fetch_progression", "handle_update_progression",
                                        "handle_fetch_topics", "handle_generate_question"}));
    // A name that is not handled must leave the callback uncalled: the return value is the only
    // answer. The names tried differ from real ones by case, by style or by a trailing space, and
    // one is empty.
    bool called = false;
    for (char const* name : {"Check_sign_in_status", "checkSignInStatus", "", "handle_sign_out "})
        EXPECT_EQ(core->dispatch(name, json::object(), [&](CommandResult) { called = true; }), Dispatch::not_handled)
            << name;
    EXPECT_FALSE(called);
    EXPECT_EQ(command_not_found_text("nope"), "command nope not found");
}

TEST(Binding, ManyCommandsInFlightEachGetTheirOwnAnswer)
{
    testing::TestPeer peer;
    peer.answer([](testing::Recorded const& request) {
        // Later requests answer sooner, so the answers arrive out of order.
        auto topic = request.target.substr(std::string("/generate/").size());
        // Removes the closing slash: "/generate/7/" becomes "7/" after the substr and "7" here.
        topic.pop_back();
        int n = std::stoi(topic);
        // Topic 0 is held for 200 ms and topic 19 for 10 ms.
        return testing::Answer{200, json{{"question", topic}, {"answer", topic}}.dump(), "application/json",
                               std::nullopt, std::chrono::milliseconds(10 * (20 - n))};
    });
    testing::TempDir data;
    auto core = testing::start_core(peer.base_url(), peer.base_url());

    // The callbacks use these three by reference, so the test must not return before the last
    // callback has run; the wait below sees to that.
    std::mutex mutex;
    std::map<int, CommandResult> results;
    std::condition_variable all_in;
    {
        std::ofstream(data.path() / "jwt.txt") << testing::unexpired_token();
    }
    for (int i = 0; i < 20; ++i)
        core->dispatch("handle_generate_question", {{"app_data_dir", data.str()}, {"topic", std::to_string(i)}},
                       [&, i](CommandResult result) {
                           // Callbacks may run on different threads at the same time, and the map
                           // needs the lock. `i` is captured by value because the loop variable
                           // has moved on by the time an answer arrives.
                           std::lock_guard lock(mutex);
                           results.emplace(i, std::move(result));
                           all_in.notify_all();
                       });
    std::unique_lock lock(mutex);
    // Results are keyed by `i`, so a second callback for the same command would not raise the
    // size. There is no time limit: a lost answer makes the test hang here.
    all_in.wait(lock, [&] { return results.size() == 20; });
    for (auto const& [i, result] : results)
        EXPECT_EQ(result, R"({"question":")" + std::to_string(i) + R"(","answer":")" + std::to_string(i) + "\"}");
}

TEST(Runtime, CommandsWaitingForTheNetworkHoldNoWorker)
{
    // The peer holds every answer until all calls have arrived. Far more calls than the pool has
    // workers (at least 4, or one per hardware thread) can only all arrive if a waiting call holds
    // no worker; otherwise the peer gives up after ten seconds and answers 503.
    constexpr int calls = 48;
    // Declared before the peer and therefore destroyed after it, since the peer's handler uses
    // them by reference.
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    testing::TestPeer peer(testing::TestPeer::Identity::localhost, calls + 4);
    peer.answer([&](testing::Recorded const&) {
        std::unique_lock lock(mutex);
        ++waiting;
        arrived.notify_all();
        // wait_for returns the predicate's value, so it is false only if ten seconds pass with
        // fewer than 48 arrivals. The 48th call finds it true at once, and its notify_all has
        // woken the others.
        bool all_in = arrived.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= calls; });
        return all_in ? testing::Answer{200, R"(["t"])"} : testing::Answer{503, ""};
    });
    testing::TempDir data;
    std::ofstream(data.path() / "jwt.txt") << testing::unexpired_token();
    auto core = testing::start_core(peer.base_url(), peer.base_url());

    std::vector<std::future<CommandResult>> results;
    for (int i = 0; i < calls; ++i) {
        // Shared with the callback, so the promise lives on after this loop pass ends and until
        // the result is set.
        auto promise = std::make_shared<std::promise<CommandResult>>();
        results.push_back(promise->get_future());
        core->dispatch("handle_fetch_topics", {{"app_data_dir", data.str()}},
                       [promise](CommandResult result) { promise->set_value(std::move(result)); });
    }
    for (auto& result : results)
        EXPECT_EQ(result.get(), R"(["t"])");
}

}  // namespace
}  // namespace brisvane
