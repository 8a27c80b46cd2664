// WinHTTP under the core's conventions, against the host-side peer (https_peer.py) that the test
// script starts: answers read whole, redirects only to https and at most 10, the Authorization
// header only to its own origin, the 16 MiB cap, TransferLimits and the failure texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "http/http_client.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace brisvane;

/// The two listeners of the peer, from BRISVANE_TEST_PEER_PORTS ("first second").
struct PeerPorts {
    // Zero means no port was given, and `SetUp` skips the test when `first` is still 0.
    int first = 0, second = 0;
};

PeerPorts peer_ports()
{
    PeerPorts ports;
    // With the variable set to "8443 8444", `first` becomes 8443 and `second` 8444. When it is
    // unset, both keep their 0.
    if (char const* text = std::getenv("BRISVANE_TEST_PEER_PORTS"))
        std::istringstream(text) >> ports.first >> ports.second;
    return ports;
}

// Each test gets a fresh pool and client, so a test may swap its client for one with other limits
// without affecting the next.
class WinHttp : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion here keeps the test body from running, so no test reaches
        // `send` while `m_client` is still null.
        if (!m_ports.first) GTEST_SKIP() << "BRISVANE_TEST_PEER_PORTS is not set: run through make test-windows";
        auto started = HttpClient::start(m_pool);
        ASSERT_TRUE(started) << started.error();
        m_client = std::move(*started);
    }

    /// Under wine an IP-address name never matches a certificate, so the peer is reached as localhost.
    std::string url(std::string const& path, int port = 0) const
    {
        // Port 0 stands for the first listener.
        return "https://localhost:" + std::to_string(port ? port : m_ports.first) + path;
    }

    // Turns the callback interface into a blocking call: the callback fulfils the promise and the
    // test thread waits on its future. There is no timeout, so a request whose callback never runs
    // hangs the test.
    HttpOutcome send(HttpRequest request)
    {
        std::promise<HttpOutcome> answer;
        auto outcome = answer.get_future();
        // The callback holds `answer` by reference, so this frame must outlive it; the wait on the
        // next line keeps it in place until the outcome is set. A second call would throw, since a
        // promise takes one value.
        m_client->submit(std::move(request), [&answer](HttpOutcome got) { answer.set_value(std::move(got)); });
        return outcome.get();
    }

    PeerPorts m_ports = peer_ports();
    // Declared before `m_client` because members are destroyed in reverse order: the client
    // started on this pool goes first, while the pool still exists.
    WorkerPool m_pool{2};
    std::unique_ptr<HttpClient> m_client;
};

TEST_F(WinHttp, ReadsTheAnswerAndSendsTheBearerToItsOwnOriginOnly)
{
    auto direct = send({Method::get, url("/echo"), "tok.en", std::nullopt});
    ASSERT_TRUE(direct) << direct.error().description();
    EXPECT_EQ(direct->status, 200);
    EXPECT_EQ(direct->content_type, "application/json");
    EXPECT_EQ(direct->body, R"({"authorization": "Bearer tok.en", "method": "GET"})");

    auto followed = send({Method::get, url("/redirect/3"), "tok.en", std::nullopt});
    ASSERT_TRUE(followed) << followed.error().description();
    EXPECT_NE(followed->body.find("Bearer tok.en"), std::string::npos) << "same origin keeps the header";

    // The peer reports null when no Authorization header arrived, so the exact match shows that
    // the token was left out after the redirect, not merely changed.
    auto elsewhere = send({Method::get, url("/to-other-origin"), "tok.en", std::nullopt});
    ASSERT_TRUE(elsewhere) << elsewhere.error().description();
    EXPECT_EQ(elsewhere->body, R"({"authorization": null, "method": "GET"})");

    auto patched = send({Method::patch, url("/echo"), "t", std::string(R"({"correct":true})")});
    ASSERT_TRUE(patched) << patched.error().description();
    EXPECT_NE(patched->body.find("PATCH"), std::string::npos);
}

TEST_F(WinHttp, JsonBodiesGoOutWholeWithTheirLengthAndType)
{
    // The body as the core writes it (compact UTF-8), with a character outside ASCII to show the
    // bytes go out unconverted.
    std::string const json = R"({"first_name":"Zoë","password":"analytical engine","username":"ada"})";
    for (Method method : {Method::post, Method::patch}) {
        auto echoed = send({method, url("/echo-body"), std::nullopt, json});
        ASSERT_TRUE(echoed) << echoed.error().description();
        auto const answer = nlohmann::json::parse(echoed->body);
        EXPECT_EQ(answer["method"], method == Method::post ? "POST" : "PATCH");
        EXPECT_EQ(answer["content_type"], "application/json");
        // Compared as text, because the peer echoes the length as a string. `size()` counts bytes,
        // and "ë" takes two in UTF-8, so a length counted in characters would be one too small.
        EXPECT_EQ(answer["content_length"], std::to_string(json.size()));
        EXPECT_EQ(answer["body"], json);
    }
}

TEST_F(WinHttp, FailuresReadAsOnLinux)
{
    // An empty `description` means the request must succeed; otherwise it is the exact error text
    // expected.
    struct Case {
        char const* name;
        HttpRequest request;
        std::string description;
    };
    // The redirect failures name the URL first asked for, not the hop where following stopped. Ten
    // hops pass and eleven fail, which pins the default limit from both sides.
    std::vector<Case> const cases{
        {"ten redirects are followed", {Method::get, url("/redirect/10"), {}, {}}, ""},
        {"the eleventh is not",
         {Method::get, url("/redirect/11"), {}, {}},
         "error following redirect for url (" + url("/redirect/11") + ")"},
        {"never to plain http",
         {Method::get, url("/to-http"), {}, {}},
         "error following redirect for url (" + url("/to-http") + ")"},
        {"past the 16 MiB cap", {Method::get, url("/big"), {}, {}}, "request or response body error"},
        {"nobody listening",
         {Method::get, "https://localhost:1/modules", {}, {}},
         "error sending request for url (https://localhost:1/modules)"},
        {"a certificate for another name",
         {Method::get, "https://127.0.0.1:" + std::to_string(m_ports.first) + "/echo", {}, {}},
         "error sending request for url (https://127.0.0.1:" + std::to_string(m_ports.first) + "/echo)"},
        {"not an https URL", {Method::get, "http://localhost:1/x", {}, {}}, "builder error"},
        // Text that is not UTF-8 has no UTF-16 form to send.
        {"a bearer token that is not UTF-8", {Method::get, url("/echo"), "t\xC3\x28", {}}, "builder error"},
    };
    for (auto const& c : cases) {
        // `c` is const, so `send` receives a copy of the request and the table stays intact.
        auto outcome = send(c.request);
        if (c.description.empty())
            EXPECT_TRUE(outcome) << c.name << ": " << outcome.error().description();
        else
            EXPECT_EQ(outcome ? std::string("success") : outcome.error().description(), c.description) << c.name;
    }
}

TEST_F(WinHttp, ContentLengthsMustAgree)
{
    // Contradicting lengths fail as a send error, not as a body error. Should the request succeed,
    // the "success: " prefix puts the body it got into the test's message.
    auto differ = send({Method::get, url("/lengths-differ"), {}, {}});
    EXPECT_EQ(differ ? "success: " + differ->body : differ.error().description(),
              "error sending request for url (" + url("/lengths-differ") + ")");
    // A length repeated with the same value is accepted, and the body must still arrive whole.
    auto repeated = send({Method::get, url("/length-repeated"), {}, {}});
    ASSERT_TRUE(repeated) << repeated.error().description();
    EXPECT_EQ(repeated->body, R"(["a","b"])");
}

TEST_F(WinHttp, TransferLimitsAreHonoured)
{
    TransferLimits limits;
    limits.max_redirects = 2;
    limits.max_body_bytes = 16;
    auto started = HttpClient::start(m_pool, limits);
    ASSERT_TRUE(started) << started.error();
    // The new client replaces the one from `SetUp` and runs on the same pool.
    m_client = std::move(*started);

    // One redirect is within the limit of 2, so the failure can only come from the body cap.
    auto capped = send({Method::get, url("/redirect/1"), {}, {}});
    ASSERT_FALSE(capped) << "the echo's body is longer than 16 bytes";
    EXPECT_EQ(capped.error().description(), "request or response body error");
    auto redirects = send({Method::get, url("/redirect/3"), {}, {}});
    ASSERT_FALSE(redirects);
    EXPECT_EQ(redirects.error().description(), "error following redirect for url (" + url("/redirect/3") + ")");

    // Two redirects meet the limit exactly. The body is dropped because the echo's answer would
    // otherwise exceed the 16 bytes and hide the redirect result.
    HttpRequest dropped{Method::get, url("/redirect/2"), {}, {}};
    dropped.body_use = BodyUse::drop;
    auto two = send(std::move(dropped));
    ASSERT_TRUE(two) << two.error().description();
    EXPECT_EQ(two->status, 200);
}

TEST_F(WinHttp, DroppedBodiesAndErrorStatusesAreAnswers)
{
    // An HTTP error status still yields a value, not an error, so callers have to look at `status`
    // themselves.
    auto html = send({Method::get, url("/html500"), {}, {}});
    ASSERT_TRUE(html);
    EXPECT_EQ(html->status, 500);
    EXPECT_EQ(html->body, "<html><body>oops</body></html>");

    // The same path fails with a body error in `FailuresReadAsOnLinux`, where the body is kept.
    // Dropped, it counts as a success with an empty `body`, so the cap does not turn a status-only
    // request into a failure.
    HttpRequest dropped{Method::get, url("/big"), {}, {}};
    dropped.body_use = BodyUse::drop;
    auto status_only = send(std::move(dropped));
    ASSERT_TRUE(status_only) << status_only.error().description();
    EXPECT_EQ(status_only->status, 200);
    EXPECT_TRUE(status_only->body.empty());
}

}  // namespace
