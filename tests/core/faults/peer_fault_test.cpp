// Faults injected by a scripted TLS peer: answers cut off in the head or the body (with and
// without a TLS close_notify), wrong Content-Lengths, endless bodies, redirect loops, redirects to
// plain HTTP, expired and wrong-host certificates and answers that come too late. Each ends in the
// failure text of the phase it broke, and the token files stay as they were.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "auth/token_store.hpp"
#include "faults/token_files.hpp"
#include "http/http_client.hpp"
#include "runtime/worker_pool.hpp"
#include "support/raw_peer.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;
using testing::RawStep;
namespace raw = testing;

// Ends after a complete header line but without the blank line that closes the head, so each
// script adds its own framing header and then "\r\n\r\n".
std::string const json_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

/// Failure texts with "@" standing for the peer's base URL.
std::string const send_failure = "error sending request for url (@/modules)";
// The body and decode texts name no URL, so they hold no "@" and with_url returns them unchanged.
std::string const body_failure = "request or response body error";
std::string const decode_failure = "error decoding response body";
std::string const redirect_failure = "error following redirect for url (@/modules)";
std::string const signup_send_failure
    = "Post error: Failed to send new account request: error sending request for url (@/accounts/register)";
std::string const signin_send_failure
    = "Post error: Failed to signin: error sending request for url (@/accounts/login)";
std::string const signin_body_failure = "Parse error: Failed to parse response: request or response body error";
std::string const update_send_failure = "error sending request for url (@/students/skills/s/performance)";

// The rows of peer_faults fill this aggregate by position, so the field order is part of the
// table: a field moved or inserted here would shift the expected texts to other commands.
struct PeerFault {
    std::string name;
    std::vector<RawStep> script;
    RawPeer::Identity identity = RawPeer::Identity::localhost;
    // What each command answers; "null" and JSON arrays are successes. Empty: not asked.
    std::string topics;  // reads its body
    // A 201 head decides this one, so a body cut off after it still counts as a success, written
    // "null".
    std::string signup;  // judged by the status alone
    std::string update;  // judged by the status alone
    std::string signin;  // the login answer's body is the token
};

/// A reset drops what the client has not read yet, so the scripts pause before one: the client
/// sees the bytes sent, then the reset.
std::vector<PeerFault> peer_faults()
{
    // Stops in the middle of a header name, so the head never completes. The 201 that would
    // satisfy sign-up therefore must not count, and all four commands fail while sending.
    std::string cut_head = "HTTP/1.1 201 Created\r\nContent-Len";
    // Promises 64 body bytes and delivers four, `["a"`. The head is whole, so the commands that
    // read the body fail in the body phase, while those judged by the status are not asked.
    std::string long_head = json_head + "Content-Length: 64\r\n\r\n[\"a\"";
    // Chunk sizes are hexadecimal: 1000 is 4096, the number of bytes that follow. Size and data
    // must stay in step, or the peer would be sending broken framing instead of a well-formed body
    // without an end.
    std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
    // The lengths in the rows are exact. `["a","b"]` is nine bytes, so a Content-Length of 4
    // leaves `["a"`, a complete body that is not complete JSON, hence the decode text and not the
    // body text. A `{}` in the identity place gives the enumerator of value zero, not the member's
    // default, so the plain rows rely on localhost being that enumerator.
    return {
        {"head cut, close_notify",
         {raw::send(cut_head), raw::close_cleanly()},
         {},
         send_failure,
         signup_send_failure,
         update_send_failure,
         signin_send_failure},
        {"head cut, reset",
         {raw::send(cut_head), raw::close_abruptly()},
         {},
         send_failure,
         signup_send_failure,
         update_send_failure,
         signin_send_failure},
        {"nothing sent, close_notify",
         {raw::close_cleanly()},
         {},
         send_failure,
         signup_send_failure,
         update_send_failure,
         signin_send_failure},
        {"not HTTP",
         {raw::send("SSH-2.0-hello\r\n\r\n"), raw::close_cleanly()},
         {},
         send_failure,
         signup_send_failure,
         update_send_failure,
         signin_send_failure},
        {"body cut, close_notify",
         {raw::send(long_head), raw::close_cleanly()},
         {},
         body_failure,
         "",
         "",
         signin_body_failure},
        {"body cut, reset",
         {raw::send(long_head), raw::pause(50ms), raw::close_abruptly()},
         {},
         body_failure,
         "",
         "",
         signin_body_failure},
        {"201 head, body cut",
         {raw::send("HTTP/1.1 201 Created\r\nContent-Length: 64\r\n\r\nx"), raw::pause(50ms), raw::close_abruptly()},
         {},
         "",
         "null",
         "",
         ""},
        {"Content-Length short of the body",
         {raw::send(json_head + "Content-Length: 4\r\n\r\n[\"a\",\"b\"]"), raw::pause(50ms), raw::close_cleanly()},
         {},
         decode_failure,
         "",
         "",
         ""},
        {"two Content-Lengths that differ",
         {raw::send(json_head + "Content-Length: 5\r\nContent-Length: 9\r\n\r\n[\"a\",\"b\"]"), raw::close_cleanly()},
         {},
         send_failure,
         signup_send_failure,
         update_send_failure,
         signin_send_failure},
        {"one Content-Length twice, and as a list",
         {raw::send(json_head + "Content-Length: 9\r\nContent-Length: 9, 9\r\n\r\n[\"a\",\"b\"]"),
          raw::close_cleanly()},
         {},
         R"(["a","b"])",
         "",
         "",
         ""},
        {"Content-Length not a number",
         {raw::send(json_head + "Content-Length: nine\r\n\r\n[\"a\",\"b\"]"), raw::close_cleanly()},
         {},
         send_failure,
         "",
         "",
         ""},
        {"endless chunked body",
         {raw::send(json_head + "Transfer-Encoding: chunked\r\n\r\n"), raw::send_forever(chunk)},
         {},
         body_failure,
         "",
         "",
         signin_body_failure},
        {"redirect loop",
         {raw::send("HTTP/1.1 302 Found\r\nLocation: /modules\r\nContent-Length: 0\r\n\r\n"), raw::close_cleanly()},
         {},
         redirect_failure,
         "",
         "",
         ""},
        {"expired certificate",
         {raw::send(json_head + "Content-Length: 2\r\n\r\n[]")},
         RawPeer::Identity::expired,
         send_failure,
         signup_send_failure,
         update_send_failure,
         signin_send_failure},
        {"wrong-host certificate",
         {raw::send(json_head + "Content-Length: 2\r\n\r\n[]")},
         RawPeer::Identity::wrong_host,
         send_failure,
         signup_send_failure,
         update_send_failure,
         signin_send_failure},
    };
}

// Replaces the first "@" only, which is enough as each text holds at most one. The URL has to be
// filled in at run time because it belongs to the peer started for the case.
std::string with_url(std::string text, std::string const& url)
{
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, url);
    return text;
}

// Tells success from failure by the text itself: "null" and anything opening with "[" are values,
// the rest are errors. A failure text must therefore never begin with "[". An empty text would
// become an empty error, but the check in the test returns before it gets here.
CommandResult expected_result(std::string const& text, std::string const& url)
{
    if (text == "null" || text.starts_with('[')) return text;
    return std::unexpected(with_url(text, url));
}

TEST(PeerFaults, EachEndsInItsPhasesTextAndLeavesTheTokensAlone)
{
    testing::TempDir data;
    // Unexpired, so the commands go straight to their own request and the fault hits that one, not
    // a token renewal before it.
    ASSERT_TRUE(auth::store_access_token(data.str(), testing::unexpired_token()));
    ASSERT_TRUE(auth::store_refresh_token(data.str(), "refresh-token"));
    // Taken once, before the loop, and compared after every fault, so the cases must not write to
    // the directory themselves.
    auto before = testing::directory_bytes(data.path());
    nlohmann::json dir = {{"app_data_dir", data.str()}};

    // Counts the commands asked, not the rows. For example, a head cut short adds four and the
    // redirect loop adds one; the present table comes to 39.
    int cases = 0;
    for (auto const& fault : peer_faults()) {
        // Each fault gets its own peer and core. The core is declared after the peer, so it is
        // destroyed first and the peer is there for as long as the core may use it.
        RawPeer peer(fault.script, fault.identity);
        auto url = peer.base_url();
        auto core = testing::start_core(url, url);
        auto check = [&](std::string const& expected, char const* command, nlohmann::json arguments) {
            // An empty expectation means the command is not run at all; it does not mean that the
            // command is expected to succeed.
            if (expected.empty()) return;
            ++cases;
            // Both sides go through the same shown(), so values and errors are compared as text
            // and a mismatch prints readably.
            EXPECT_EQ(testing::shown(testing::run_command(*core, command, std::move(arguments))),
                      testing::shown(expected_result(expected, url)))
                << fault.name << ", " << command;
        };
        check(fault.topics, "handle_fetch_topics", dir);
        check(fault.signup, "handle_sign_up",
              {{"first_name", "f"}, {"last_name", "l"}, {"username", "u"}, {"password", "p"}});
        check(fault.update, "handle_update_progression",
              {{"app_data_dir", data.str()}, {"skill", "s"}, {"correct", true}});
        check(fault.signin, "signin", {{"app_data_dir", data.str()}, {"username", "u"}, {"password", "p"}});
        // With a bad certificate the failure text alone would not show how far the exchange got.
        // The request count does: the client has to give up before it sends a request, which for
        // sign-in would carry the password.
        if (fault.identity != RawPeer::Identity::localhost) {
            EXPECT_EQ(peer.requests(), 0) << fault.name << ": a request went to a peer that is not trusted";
        }
        // Checked after all four commands, so it also covers the failed sign-in, which must leave
        // the earlier tokens in place.
        EXPECT_EQ(testing::directory_bytes(data.path()), before) << fault.name;
    }
    RecordProperty("cases", cases);
}

TEST(PeerFaults, RedirectToPlainHttpIsNotFollowed)
{
    testing::TempDir data;
    ASSERT_TRUE(auth::store_access_token(data.str(), testing::unexpired_token()));
    RawPeer target({raw::send(json_head + "Content-Length: 2\r\n\r\n[]")});
    auto port = target.base_url().substr(target.base_url().rfind(':') + 1);
    RawPeer peer({raw::send("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + port
                            + "/modules\r\nContent-Length: 0\r\n\r\n")});
    auto core = testing::start_core(peer.base_url(), peer.base_url());
    // The error names the URL first asked for, not the Location that was refused.
    EXPECT_EQ(testing::run_command(*core, "handle_fetch_topics", {{"app_data_dir", data.str()}}),
              std::unexpected(with_url(redirect_failure, peer.base_url())));
    EXPECT_EQ(target.requests(), 0);
}

/// A client with short time-outs, so a peer that answers too late is seen in well under a second.
/// With no worker threads the test's own thread serves the pool and drives the network, as the
/// command-line program's does.
struct ShortTimeouts {
    // Declared before the client, which is started on it, so that members destroyed in reverse
    // order take the client down while the pool still exists.
    WorkerPool pool;
    std::unique_ptr<HttpClient> http;
    // The variable is set before the client starts so that it can find the test authority's
    // certificate. It replaces any earlier value and stays set for the rest of the process.
    explicit ShortTimeouts(std::size_t worker_threads = 2) : pool(worker_threads)
    {
        ::setenv("SSL_CERT_FILE", testing::test_certificates().ca_file.c_str(), 1);
        TransferLimits limits;
        limits.connect_timeout = 2s;
        // The pauses in the test are chosen around this limit: 1500ms is five times over it, 50ms
        // a sixth of it.
        limits.exchange_timeout = 300ms;
        http = std::move(*HttpClient::start(pool, limits));
    }
    // Turns the asynchronous submit into a blocking call. The callback refers to this function's
    // locals, so the function must not return before the outcome has arrived; serve_until holds it
    // here until then.
    std::string fetch(std::string const& url)
    {
        std::mutex mutex;
        std::optional<HttpOutcome> outcome;
        http->submit(HttpRequest{Method::get, url, std::nullopt, std::nullopt, BodyUse::read}, [&](HttpOutcome result) {
            {
                // The callback may run on a worker thread, so the outcome is written under the
                // mutex. The inner block releases it before the wake-up, so the woken thread does
                // not find it still held when it tests its condition.
                std::lock_guard lock(mutex);
                outcome = std::move(result);
            }
            pool.wake_servers();
        });
        // The calling thread serves the pool while it waits. With no workers, a plain wait here
        // would leave nobody to drive the transfer.
        pool.serve_until([&] {
            std::lock_guard lock(mutex);
            return outcome.has_value();
        });
        // Read without the lock: the condition has already seen the value under the mutex, and the
        // one request has delivered its one outcome.
        auto const& result = *outcome;
        return result ? "status " + std::to_string(result->status) : result.error().description();
    }
};

TEST(PeerFaults, AnswersAfterTheTimeOutFailInTheirPhase)
{
    // Two workers run the transfer beside the test thread; with none, the test thread does it
    // inside serve_until. The time-outs have to work both ways.
    for (std::size_t workers : {2, 0}) {
        ShortTimeouts client(workers);
        RawPeer silent({raw::pause(1500ms), raw::send(json_head + "Content-Length: 2\r\n\r\n[]")});
        EXPECT_EQ(client.fetch(silent.base_url() + "/modules"), with_url(send_failure, silent.base_url())) << workers;

        // The head and the first body byte arrive at once and only the closing bracket is late, so
        // the same time-out is reported as a body failure, without a URL.
        RawPeer slow_body({raw::send(json_head + "Content-Length: 2\r\n\r\n["), raw::pause(1500ms), raw::send("]")});
        EXPECT_EQ(client.fetch(slow_body.base_url() + "/modules"), body_failure) << workers;

        // The counterpart that must succeed: a short delay is not a fault, so the failures above
        // come from the length of the pause.
        RawPeer in_time({raw::pause(50ms), raw::send(json_head + "Content-Length: 2\r\n\r\n[]")});
        EXPECT_EQ(client.fetch(in_time.base_url() + "/modules"), "status 200") << workers;
    }
}

}  // namespace
}  // namespace brisvane
