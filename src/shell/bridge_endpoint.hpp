// The native end of the page's bridge: reads the relay's batches of calls, starts each call, and
// sends the answers back in batches, so neither a burst of calls nor a burst of answers costs a
// message per call. Needs no GTK: the platform lends the reply handles and the owner thread.
//
// What travels, as text (JSON never appears inside JSON, so nothing is encoded twice):
//   relay → native   SESSION, then one line "\nID CALL" per call, where CALL is the JSON object
//                    {"name": …, "args": …}. A message without calls only lends its reply.
//   native → relay   a flag, '+' when the native end owes answers and holds no reply to send them
//                    with (the relay then posts an empty message to lend one) or '.' otherwise,
//                    followed by nothing or by a JSON array of answers
//                    {"id": ID, "ok": true, "value": …} or {"id": ID, "ok": false, "error": "…"}.
// SESSION is random per page load: answers owed to a page that has gone never reach its successor,
// and a message of a page that has gone, arriving after its successor's, is dropped unread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/core.hpp"

namespace brisvane::shell {

/// The refusal of a call that did not come through window.brisvane.invoke.
inline constexpr char malformed_bridge_call_text[]
    = "The bridge accepts only calls made through window.brisvane.invoke.";

/// One reply to a relay message: called at most once, on the owner thread, with the reply text.
/// Dropping it uncalled must be harmless (the platform answers such a message itself).
using ReplyHandle = std::move_only_function<void(std::string const& text)>;

/// Starts one call by name; must call `reply` exactly once, from any thread, now or later.
using CallStarter = std::function<void(std::string_view name, nlohmann::json arguments, Reply reply)>;

/// Runs a job soon on the owner thread; callable from any thread.
using OwnerThreadScheduler = std::function<void(std::move_only_function<void()> job)>;

class BridgeEndpoint {
public:
    explicit BridgeEndpoint(OwnerThreadScheduler schedule);
    /// Drops the held replies; answers that arrive later are discarded.
    ~BridgeEndpoint();
    BridgeEndpoint(BridgeEndpoint const&) = delete;
    BridgeEndpoint& operator=(BridgeEndpoint const&) = delete;

    /// Owner thread: takes one relay message with its reply, starts the calls it carries and
    /// sends whatever answers are ready. Every call with a readable id is answered exactly once.
    void receive(std::string_view message, ReplyHandle reply, CallStarter const& start);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace brisvane::shell
