// How the HTTP layer's failures read, what it sends and what it refuses: certificates, redirects,
// cut answers, oversized answers and tokens that cannot be sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <signal.h>

#include "http/http_client.hpp"
#include "runtime/worker_pool.hpp"
#include "support/raw_peer.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

using testing::Answer;
using testing::Recorded;
using testing::TestPeer;

// Fixture for the tests that go through a whole core. GoogleTest builds a new one for each test,
// so each starts with its own directory and an unexpired token already on disk, and may overwrite
// that token without affecting the others.
class Transport : public ::testing::Test {
protected:
    testing::TempDir data;
    std::string token = testing::unexpired_token();

    // The token is written with no trailing newline, so the file holds exactly the text later
    // expected after "Bearer ". The temporary stream closes at the end of the statement, before a
    // command reads the file.
    void SetUp() override { std::ofstream(data.path() / "jwt.txt") << token; }

    // Runs one topics request on a new core and hands back either the JSON text or the failure
    // text, which the tests compare whole.
    CommandResult fetch_topics(std::string const& questions_url)
    {
        // Only the questions URL is the caller's. The other service points at a closed port, so a
        // request sent there by mistake would fail instead of reaching a peer.
        auto core = testing::start_core(testing::closed_port_url(), questions_url);
        return testing::run_command(*core, "handle_fetch_topics", {{"app_data_dir", data.str()}});
    }
};

TEST_F(Transport, ConnectionAndCertificateFailuresNameTheUrl)
{
    auto closed = testing::closed_port_url();
    EXPECT_EQ(fetch_topics(closed), std::unexpected("error sending request for url (" + closed + "/modules)"));

    TestPeer impostor(TestPeer::Identity::wrong_host);
    // A valid answer is ready, so if the certificate's host were not checked the fetch would
    // succeed and the comparison below would fail.
    impostor.answer_always({200, R"(["t"])"});
    EXPECT_EQ(fetch_topics(impostor.base_url()),
              std::unexpected("error sending request for url (" + impostor.base_url() + "/modules)"));
    // The handshake fails before any HTTP is sent, so neither the path nor the token reaches the
    // impostor.
    EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(Transport, AnswersCutShortOrTooLargeAreBodyErrors)
{
    TestPeer peer;
    peer.answer_always({200, R"(["a","b"])", "application/json", std::nullopt, {}, /*cut_body=*/true});
    EXPECT_EQ(fetch_topics(peer.base_url()), std::unexpected(std::string("request or response body error")));

    // One byte past the 16 MiB limit on answers.
    peer.answer_always({200, "[\"" + std::string(16 * 1024 * 1024 - 3, 'x') + "\"]"});
    // The body is 2 + (16 * 1024 * 1024 - 3) + 2 bytes, which is 16 MiB + 1. It is well-formed
    // JSON, so only its size can be the reason for the failure.
    EXPECT_EQ(fetch_topics(peer.base_url()), std::unexpected(std::string("request or response body error")));
}

TEST_F(Transport, AHeadCutOffIsASendFailureHoweverTheConnectionEnds)
{
    // The status line and half a header name, then the end: the head never arrived.
    for (bool clean : {true, false}) {
        testing::RawPeer peer({testing::send("HTTP/1.1 201 Created\r\nContent-Len"),
                               clean ? testing::close_cleanly() : testing::close_abruptly()});
        auto const url = peer.base_url();
        // Both services share the peer's URL because the cases below cover commands of each.
        auto core = testing::start_core(url, url);
        struct Case {
            char const* command;
            nlohmann::json arguments;
            std::string failure;
        };
        // The same broken head is read by commands that post, update and fetch. Only the sign-up
        // puts its own words before the transport's text.
        std::vector<Case> const cases{
            {"handle_sign_up",
             {{"first_name", "f"}, {"last_name", "l"}, {"username", "u"}, {"password", "p"}},
             "Post error: Failed to send new account request: error sending request for url (" + url
                 + "/accounts/register)"},
            {"handle_update_progression",
             {{"app_data_dir", data.str()}, {"skill", "s"}, {"correct", true}},
             "error sending request for url (" + url + "/students/skills/s/performance)"},
            {"handle_fetch_topics",
             {{"app_data_dir", data.str()}},
             "error sending request for url (" + url + "/modules)"},
        };
        for (auto const& c : cases)
            EXPECT_EQ(testing::run_command(*core, c.command, c.arguments), std::unexpected(c.failure))
                << c.command << (clean ? " (close_notify)" : " (reset)");
        // One request for each command: a head that breaks off does not make the client send
        // again, which could repeat a sign-up or a progress update.
        EXPECT_EQ(peer.requests(), static_cast<int>(cases.size()));
    }
}

TEST_F(Transport, RedirectsStayOnHttpsAndKeepTheTokenAtHome)
{
    TestPeer home;
    TestPeer elsewhere;
    elsewhere.answer_always({200, R"(["moved"])"});

    // Same peer under another host name: libcurl must not carry the Authorization header over.
    home.answer_always({302, "", std::nullopt, elsewhere.base_url("localhost") + "/modules"});
    EXPECT_EQ(fetch_topics(home.base_url()), R"(["moved"])");
    // This must stop the test on failure, since the next line indexes the first request.
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].header_count("authorization"), 0u);
    EXPECT_EQ(home.requests()[0].header("authorization"), "Bearer " + token);

    // The target is the same listening port but with a plain http URL, so the scheme is what makes
    // this redirect unacceptable.
    home.answer_always({307, "", std::nullopt, "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/modules"});
    EXPECT_EQ(fetch_topics(home.base_url()),
              std::unexpected("error following redirect for url (" + home.base_url() + "/modules)"));

    // The peer redirects to itself each time, so the fetch can end only when the client gives up
    // following.
    home.answer_always({302, "", std::nullopt, home.base_url() + "/modules"});
    EXPECT_EQ(fetch_topics(home.base_url()),
              std::unexpected("error following redirect for url (" + home.base_url() + "/modules)"));
    // Still the one request from the first redirect: the plain http one was refused before
    // anything was sent.
    EXPECT_EQ(elsewhere.requests().size(), 1u);
}

TEST_F(Transport, ATokenThatCannotBeAHeaderIsNeverSent)
{
    TestPeer peer;
    // Replaces the fixture's token with one ending in CR LF, which would break out of the
    // Authorization header line if it were sent as it is.
    std::ofstream(data.path() / "jwt.txt", std::ios::trunc) << token << "\r\n";
    EXPECT_EQ(fetch_topics(peer.base_url()), std::unexpected(std::string("builder error")));
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Transport, RequestsCarryOnlyTheirOwnHeaders)
{
    TestPeer peer;
    peer.answer_always({201, ""});
    auto core = testing::start_core(peer.base_url(), peer.base_url());
    // A body large enough that libcurl would otherwise ask for 100-continue.
    std::string long_name(4096, 'n');
    ASSERT_EQ(
        testing::run_command(*core, "handle_sign_up",
                             {{"first_name", long_name}, {"last_name", "l"}, {"username", "u"}, {"password", "p"}}),
        "null");
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    for (char const* absent : {"expect", "user-agent", "cookie", "authorization"})
        EXPECT_EQ(sent[0].header_count(absent), 0u) << absent;
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

/// The threads named as the network thread is, beside the peers' threads.
int network_threads()
{
    // Each entry of /proc/self/task is a live thread, and its comm file holds the name and a
    // newline, which getline drops. Linux keeps at most 15 characters of a name; "brisvane-http"
    // has 13, so it compares whole.
    int count = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name == "brisvane-http";
    }
    return count;
}

TEST_F(Transport, AOneThreadCoreCarriesTheNetworkOnItsOwnThreadAndEndsAlike)
{
    // The command-line program's core: the thread waiting for the answer also drives the network.
    auto one_thread = [&](std::string const& url) {
        auto core = testing::start_core(url, url, Workers::calling_thread);
        auto result = core->run("handle_fetch_topics", {{"app_data_dir", data.str()}});
        // Counted while the core is still alive, after its request, when a network thread would
        // still show.
        EXPECT_EQ(network_threads(), 0);
        // The outer value is empty when no command has that name; filling it in leaves a plain
        // result to compare.
        return result.value_or(std::unexpected(std::string("not a command")));
    };
    sigset_t before;
    // With a null set the mask is only read, and the first argument has no effect.
    pthread_sigmask(SIG_BLOCK, nullptr, &before);

    TestPeer peer;
    peer.answer_always({200, R"(["a","b"])"});
    EXPECT_EQ(one_thread(peer.base_url()), R"(["a","b"])");
    peer.answer_always({200, R"(["a","b"])", "application/json", std::nullopt, {}, /*cut_body=*/true});
    EXPECT_EQ(one_thread(peer.base_url()), std::unexpected(std::string("request or response body error")));
    auto closed = testing::closed_port_url();
    EXPECT_EQ(one_thread(closed), std::unexpected("error sending request for url (" + closed + "/modules)"));
    testing::RawPeer cut_head({testing::send("HTTP/1.1 200 OK\r\nContent-Len"), testing::close_abruptly()});
    EXPECT_EQ(one_thread(cut_head.base_url()),
              std::unexpected("error sending request for url (" + cut_head.base_url() + "/modules)"));

    // The caller's signal mask is its own again: SIGPIPE was held back only during the network's turns.
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
}

TEST(HttpClientStart, TheNetworkStartsWithItsFirstRequest)
{
    TestPeer peer;
    peer.answer_always({200, "[]"});
    ::setenv("SSL_CERT_FILE", testing::test_certificates().ca_file.c_str(), 1);
    WorkerPool pool(1);
    auto client = HttpClient::start(pool);
    ASSERT_TRUE(client);
    // This has to come before the submit below, which starts the thread.
    EXPECT_EQ(network_threads(), 0) << "a client that has sent nothing holds a network thread";

    // The callback holds a reference to this promise, and waiting on its future keeps the promise
    // alive until the outcome has been set.
    std::promise<HttpOutcome> done;
    (*client)->submit(HttpRequest{Method::get, peer.base_url() + "/modules", std::nullopt, std::nullopt, BodyUse::read},
                      [&done](HttpOutcome outcome) { done.set_value(std::move(outcome)); });
    auto outcome = done.get_future().get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, 200);
    // The client is still in scope, so its thread outlives the finished request.
    EXPECT_EQ(network_threads(), 1);
}

}  // namespace
}  // namespace brisvane
