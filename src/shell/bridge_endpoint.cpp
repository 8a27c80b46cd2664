// Batching of bridge calls and answers; the wire format is described in the header.
#include "shell/bridge_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brisvane::shell {

namespace {

/// How many sessions before the current one are known as gone.
constexpr std::size_t retired_sessions_kept = 16;

}  // namespace

struct BridgeEndpoint::State : std::enable_shared_from_this<State> {
    explicit State(OwnerThreadScheduler schedule) : schedule(std::move(schedule)) { }

    OwnerThreadScheduler schedule;

    // Owner thread only.
    std::string session;
    std::deque<std::string> retired;  ///< the sessions before it, latest last
    std::deque<ReplyHandle> replies;  ///< lent by the relay, oldest first
    std::size_t owed = 0;  ///< calls started whose answers are not sent yet

    // Shared with the threads that answer calls.
    std::mutex mutex;
    std::uint64_t generation = 0;  ///< moves on with each page session and at the end
    std::string ready;  ///< answers not sent yet, comma-separated
    std::size_t ready_count = 0;
    bool flush_due = false;  ///< a flush is scheduled or about to run

    void post_answer(std::uint64_t call_generation, std::string const& answer);
    void flush();
    void start_session(std::string_view name);
};

namespace {

std::string json_string(std::string const& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// One entry of the answers array. A result that is not JSON text is turned into a failure here,
/// so that it cannot spoil the array the other answers of its batch travel in.
std::string answer_entry(std::uint64_t id, CommandResult const& result)
{
    std::string entry = "{\"id\":" + std::to_string(id);
    if (result && nlohmann::json::accept(*result)) {
        entry += ",\"ok\":true,\"value\":";
        entry += *result;
    } else {
        entry += ",\"ok\":false,\"error\":";
        entry += json_string(result ? std::string{"The command answered with text that is not JSON."} : result.error());
    }
    entry += '}';
    return entry;
}

/// A call's Reply: sends its answer once, and answers for the command if it is dropped uncalled.
class CallReply {
public:
    CallReply(std::shared_ptr<BridgeEndpoint::State> state, std::uint64_t generation, std::uint64_t id)
            : m_state(std::move(state)), m_generation(generation), m_id(id)
    {
    }
    CallReply(CallReply&&) noexcept = default;
    CallReply& operator=(CallReply&&) = delete;
    ~CallReply()
    {
        if (m_state) (*this)(std::unexpected(std::string{"The command ended without an answer."}));
    }

    void operator()(CommandResult result)
    {
        if (auto state = std::move(m_state)) state->post_answer(m_generation, answer_entry(m_id, result));
    }

private:
    std::shared_ptr<BridgeEndpoint::State> m_state;
    std::uint64_t m_generation;
    std::uint64_t m_id;
};

struct CallLine {
    std::uint64_t id;
    std::string_view call;
};

/// Splits "ID CALL"; nothing when the id cannot be read (then there is no one to answer).
std::optional<CallLine> read_line(std::string_view line)
{
    auto const space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::uint64_t id = 0;
    auto const [end, error] = std::from_chars(line.data(), line.data() + space, id);
    if (error != std::errc{} || end != line.data() + space) return std::nullopt;
    return CallLine{id, line.substr(space + 1)};
}

}  // namespace

void BridgeEndpoint::State::post_answer(std::uint64_t call_generation, std::string const& answer)
{
    {
        std::lock_guard lock(mutex);
        if (call_generation != generation) return;  // its page has gone
        if (ready_count++ > 0) ready += ',';
        ready += answer;
        if (std::exchange(flush_due, true)) return;
    }
    schedule([weak = weak_from_this()] {
        if (auto state = weak.lock()) state->flush();
    });
}

void BridgeEndpoint::State::flush()
{
    std::string answers;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex);
        // Without a reply to send with, the answers wait: the relay was told to lend one, and
        // its message flushes them.
        if (replies.empty()) return;
        flush_due = false;
        answers.swap(ready);
        count = std::exchange(ready_count, 0);
    }
    if (count > 0) {
        owed -= count;
        auto reply = std::move(replies.front());
        replies.pop_front();
        bool const lend_another = replies.empty() && owed > 0;
        reply((lend_another ? "+[" : ".[") + answers + "]");
    }
    // Replies beyond what is still owed would only wait; give them back empty.
    while (replies.size() > owed) {
        auto spare = std::move(replies.front());
        replies.pop_front();
        spare(".");
    }
}

void BridgeEndpoint::State::start_session(std::string_view name)
{
    {
        std::lock_guard lock(mutex);
        ++generation;
        ready.clear();
        ready_count = 0;
    }
    replies.clear();
    owed = 0;
    if (!session.empty()) retired.push_back(std::exchange(session, {}));
    if (retired.size() > retired_sessions_kept) retired.pop_front();
    session = name;
}

BridgeEndpoint::BridgeEndpoint(OwnerThreadScheduler schedule)
        : m_state(std::make_shared<State>(std::move(schedule))) { }

BridgeEndpoint::~BridgeEndpoint()
{
    m_state->start_session({});
}

void BridgeEndpoint::receive(std::string_view message, ReplyHandle reply, CallStarter const& start)
{
    auto& state = *m_state;
    auto const session_end = message.find('\n');
    auto const session = message.substr(0, session_end);
    if (session != state.session) {
        // A message of a page that has gone, overtaken on the way by its successor's (they may
        // come by different transports): its calls are not started, and its reply goes back
        // unanswered.
        if (std::ranges::find(state.retired, session) != state.retired.end()) return;
        state.start_session(session);
    }
    state.replies.push_back(std::move(reply));

    std::uint64_t generation = 0;
    {
        // Answers given while the calls start are sent at the end, in one reply.
        std::lock_guard lock(state.mutex);
        generation = state.generation;
        state.flush_due = true;
    }
    auto rest = session_end == std::string_view::npos ? std::string_view{} : message.substr(session_end + 1);
    while (!rest.empty()) {
        auto const line_end = rest.find('\n');
        auto const line = rest.substr(0, line_end);
        rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 1);
        auto const read = read_line(line);
        if (!read) continue;
        ++state.owed;
        CallReply answer{m_state, generation, read->id};
        auto call = nlohmann::json::parse(read->call, nullptr, false);
        if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
            answer(std::unexpected(std::string{malformed_bridge_call_text}));
            continue;
        }
        auto const name = call["name"].get<std::string>();
        start(name, std::move(call["args"]), std::move(answer));
    }
    state.flush();
}

}  // namespace brisvane::shell
