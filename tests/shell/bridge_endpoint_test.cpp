// Batching of bridge calls and answers: every call of a batch answered exactly once and matched by
// id whatever thread answers and in whatever order, failures kept to their own call, answers of a
// page that has gone never reaching the next one, and every reply the relay lends given back.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "shell/bridge_endpoint.hpp"

namespace brisvane::shell {
namespace {

/// What the page's promise for one call ended with.
struct Outcome {
    bool ok;
    nlohmann::json value;  ///< the value, or the failure text
    bool operator==(Outcome const&) const = default;
};

/// Plays the relay and the owner thread: posts messages, keeps the answers, lends one more reply
/// whenever a reply asks for it, and runs the scheduled flushes.
class Relay {
public:
    BridgeEndpoint endpoint{[this](std::move_only_function<void()> job) {
        std::lock_guard lock(m_jobs_mutex);
        m_jobs.push_back(std::move(job));
    }};
    std::map<std::uint64_t, std::vector<Outcome>> answers;  ///< by id, in arrival order
    std::vector<std::string> replies;  ///< every reply text, in order
    int lent = 0;

    /// Posts `SESSION` followed by the lines, as the relay does.
    void post(std::string const& session, std::vector<std::string> const& lines, CallStarter const& start)
    {
        std::string message = session;
        for (auto const& line : lines)
            message += "\n" + line;
        ++lent;
        endpoint.receive(
            message, [this](std::string const& text) { take(text); }, start);
    }

    /// Runs scheduled flushes and lends the replies asked for until `done` holds (bounded).
    template <class Done>
    void run_until(std::string const& session, Done done)
    {
        for (int round = 0; round < 100000 && !done(); ++round) {
            std::vector<std::move_only_function<void()>> jobs;
            {
                std::lock_guard lock(m_jobs_mutex);
                jobs.swap(m_jobs);
            }
            for (auto& job : jobs)
                job();
            for (; m_listens_due > 0; --m_listens_due)
                post(session, {}, nothing_to_start);
            if (jobs.empty()) std::this_thread::yield();
        }
    }

    static void nothing_to_start(std::string_view, nlohmann::json, Reply) { FAIL() << "no call was sent"; }

private:
    void take(std::string const& text)
    {
        replies.push_back(text);
        ASSERT_FALSE(text.empty());
        ASSERT_TRUE(text[0] == '+' || text[0] == '.') << text;
        if (text[0] == '+') ++m_listens_due;
        if (text.size() == 1) return;
        auto const array = nlohmann::json::parse(text.substr(1));
        ASSERT_TRUE(array.is_array()) << text;
        for (auto const& answer : array) {
            bool const ok = answer.at("ok").get<bool>();
            answers[answer.at("id").get<std::uint64_t>()].push_back({ok, ok ? answer.at("value") : answer.at("error")});
        }
    }

    std::mutex m_jobs_mutex;
    std::vector<std::move_only_function<void()>> m_jobs;
    int m_listens_due = 0;
};

std::string call_line(std::uint64_t id, std::string_view name, nlohmann::json args = nlohmann::json::object())
{
    return std::to_string(id) + " " + nlohmann::json{{"name", name}, {"args", std::move(args)}}.dump();
}

/// Answers calls later, from a few threads, in shuffled order.
class Workers {
public:
    void hold(Reply reply, CommandResult result)
    {
        std::lock_guard lock(m_mutex);
        m_held.emplace_back(std::move(reply), std::move(result));
    }

    /// Starts answering everything held, shuffled, from `threads` threads at once.
    void answer_all(int threads)
    {
        std::shuffle(m_held.begin(), m_held.end(), std::mt19937{7});
        for (int t = 0; t < threads; ++t) {
            m_threads.emplace_back([this, t, threads] {
                for (std::size_t i = t; i < m_held.size(); i += threads) {
                    auto& [reply, result] = m_held[i];
                    if (result.has_value() && *result == "drop") {
                        Reply dropped = std::move(reply);  // ends uncalled here
                    } else {
                        reply(std::move(result));
                    }
                }
            });
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<Reply, CommandResult>> m_held;
    std::vector<std::jthread> m_threads;  // last: joined before the held replies go
};

TEST(BridgeEndpoint, AnswersEveryCallOfABatchExactlyOnceMatchedByIdWhateverAnswersFirst)
{
    Relay relay;
    Workers workers;
    // Kinds of call, by id modulo 5: a value from a worker, a failure from a worker, an answer
    // given at once while the batch is read, a reply the command drops, a result that is not JSON.
    auto expected = [](std::uint64_t id) -> Outcome {
        switch (id % 5) {
        case 0: return {true, {{"n", id}}};
        case 1: return {false, "failed " + std::to_string(id)};
        case 2: return {true, "now"};
        case 3: return {false, "The command ended without an answer."};
        default: return {false, "The command answered with text that is not JSON."};
        }
    };
    auto start = [&](std::string_view name, nlohmann::json args, Reply reply) {
        auto const id = args.at("id").get<std::uint64_t>();
        ASSERT_EQ(name, "kind" + std::to_string(id % 5));
        switch (id % 5) {
        case 0: return workers.hold(std::move(reply), nlohmann::json{{"n", id}}.dump());
        case 1: return workers.hold(std::move(reply), std::unexpected("failed " + std::to_string(id)));
        case 2: return reply(std::string{"\"now\""});
        case 3: return workers.hold(std::move(reply), std::string{"drop"});
        default: return workers.hold(std::move(reply), std::string{"{\"cut"});
        }
    };
    constexpr std::uint64_t calls = 500;  // a burst in one task, as the page's Promise.all makes
    std::vector<std::string> lines;
    for (std::uint64_t id = 1; id <= calls; ++id) {
        lines.push_back(call_line(id, "kind" + std::to_string(id % 5), {{"id", id}}));
    }
    relay.post("s1", lines, start);
    workers.answer_all(4);  // while the owner thread below sends what is ready
    relay.run_until("s1", [&] { return relay.answers.size() == calls; });

    ASSERT_EQ(relay.answers.size(), calls);
    for (auto const& [id, outcomes] : relay.answers) {
        ASSERT_EQ(outcomes.size(), 1u) << "call " << id << " answered more than once";
        EXPECT_EQ(outcomes[0], expected(id)) << "call " << id;
    }
    // Every reply lent was given back.
    EXPECT_EQ(relay.replies.size(), static_cast<std::size_t>(relay.lent));
}

TEST(BridgeEndpoint, AnswersReadyTogetherTravelInOneReply)
{
    Relay relay;
    std::vector<std::string> lines;
    for (std::uint64_t id = 1; id <= 100; ++id)
        lines.push_back(call_line(id, "now"));
    relay.post("s1", lines, [](std::string_view, nlohmann::json, Reply reply) { reply(std::string{"1"}); });
    ASSERT_EQ(relay.replies.size(), 1u);
    EXPECT_EQ(relay.replies[0][0], '.');
    EXPECT_EQ(relay.answers.size(), 100u);

    // Calls one after another: one reply per message, none asking for more.
    for (std::uint64_t id = 101; id <= 110; ++id) {
        relay.post("s1", {call_line(id, "now")},
                   [](std::string_view, nlohmann::json, Reply reply) { reply(std::string{"true"}); });
    }
    EXPECT_EQ(relay.replies.size(), 11u);
    EXPECT_EQ(relay.lent, 11);
}

TEST(BridgeEndpoint, IdsOfOverlappingBatchesAndOfSuccessivePagesNeverCross)
{
    Relay relay;
    std::map<std::string, Reply> held;  // by the marker each call carries
    auto hold = [&](std::string_view, nlohmann::json args, Reply reply) {
        held.emplace(args.at("marker").get<std::string>(), std::move(reply));
    };
    auto answer = [&](std::string const& marker) {
        auto reply = std::move(held.at(marker));
        held.erase(marker);
        reply(nlohmann::json(marker).dump());
    };
    relay.post("page1", {call_line(1, "c", {{"marker", "a1"}}), call_line(2, "c", {{"marker", "a2"}})}, hold);
    relay.post("page1", {call_line(3, "c", {{"marker", "b3"}})}, hold);
    // Answered across the two batches, later batch first.
    for (auto const* marker : {"b3", "a1"}) {
        answer(marker);
        relay.run_until("page1", [&] { return relay.answers.size() == (std::string{marker} == "b3" ? 1u : 2u); });
    }
    EXPECT_EQ(relay.answers[3], (std::vector<Outcome>{{true, "b3"}}));
    EXPECT_EQ(relay.answers[1], (std::vector<Outcome>{{true, "a1"}}));

    // The page reloads with call 2 in flight; the new page's ids start again at 1.
    relay.post("page2", {call_line(1, "c", {{"marker", "new1"}})}, hold);
    answer("a2");  // owed to the page that has gone: dropped
    answer("new1");
    relay.run_until("page2", [&] { return relay.answers[1].size() == 2; });
    EXPECT_EQ(relay.answers[1], (std::vector<Outcome>{{true, "a1"}, {true, "new1"}}));
    EXPECT_FALSE(relay.answers.contains(2));

    // A message of the page that has gone, overtaken on the way by its successor's, starts
    // nothing and leaves the new page its session: the new page's next call is answered.
    relay.post("page1", {call_line(9, "c", {{"marker", "late"}})}, hold);
    EXPECT_FALSE(held.contains("late"));
    relay.post("page2", {call_line(2, "c", {{"marker", "new2"}})}, hold);
    answer("new2");
    relay.run_until("page2", [&] { return relay.answers.contains(2); });
    EXPECT_EQ(relay.answers[2], (std::vector<Outcome>{{true, "new2"}}));
    EXPECT_FALSE(relay.answers.contains(9));
}

TEST(BridgeEndpoint, AMalformedLineFailsAloneAndTheRestOfItsBatchIsAnswered)
{
    Relay relay;
    auto echo = [](std::string_view name, nlohmann::json, Reply reply) { reply(nlohmann::json(name).dump()); };
    relay.post("s1",
               {call_line(1, "first"),
                "2 {\"name\": 7}",  // a name that is not a string
                "3 not json",  // not JSON at all
                "4 {\"args\":{}}",  // no name
                "5 {\"name\":\"lone\\ud800\",\"args\":{}}",  // a lone surrogate JSON cannot decode
                "x {\"name\":\"no id\"}",  // no id: no one to answer
                "",  // an empty line
                call_line(6, "last")},
               echo);
    ASSERT_EQ(relay.replies.size(), 1u);
    EXPECT_EQ(relay.answers[1], (std::vector<Outcome>{{true, "first"}}));
    EXPECT_EQ(relay.answers[6], (std::vector<Outcome>{{true, "last"}}));
    for (std::uint64_t id : {2, 3, 4, 5}) {
        EXPECT_EQ(relay.answers[id], (std::vector<Outcome>{{false, malformed_bridge_call_text}})) << id;
    }
    EXPECT_EQ(relay.answers.size(), 6u);

    // A message with nothing readable in it still gets its reply back.
    relay.post("s1", {"garbage"}, echo);
    EXPECT_EQ(relay.replies.back(), ".");
    EXPECT_EQ(relay.replies.size(), static_cast<std::size_t>(relay.lent));
}

}  // namespace
}  // namespace brisvane::shell
