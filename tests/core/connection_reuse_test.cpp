// Kept connections: which requests share one, what happens when the peer closes one, and the trust
// store every connection is verified against.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/run_command.hpp"
#include "support/socket_peer.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

using testing::SocketPeer;
using Then = SocketPeer::Then;

class ConnectionReuse : public ::testing::Test {
protected:
    testing::TempDir data;

    void SetUp() override { std::ofstream(data.path() / "jwt.txt") << testing::unexpired_token(); }

    CommandResult run(Core& core, std::string const& command) const
    {
        return testing::run_command(core, command, {{"app_data_dir", data.str()}});
    }
};

TEST_F(ConnectionReuse, AConnectionServesOnlyItsOwnSchemeHostAndPort)
{
    SocketPeer questions;
    SocketPeer knowledge;
    auto topics_progress_topics = [&](std::string const& knowledge_url) {
        auto core = testing::start_core(knowledge_url, questions.base_url());
        for (char const* command : {"handle_fetch_topics", "handle_fetch_progression", "handle_fetch_topics"})
            (void)run(*core, command);
    };
    // The same peer under another host name gets a connection of its own.
    topics_progress_topics(questions.base_url("localhost"));
    EXPECT_EQ(questions.request_connections(), (std::vector<int>{0, 1, 0}));
    EXPECT_NE(questions.requests().at(1).head.find("Host: localhost:"), std::string::npos);
    // So does another port.
    topics_progress_topics(knowledge.base_url());
    EXPECT_EQ(questions.request_connections(), (std::vector<int>{0, 1, 0, 2, 2}));
    EXPECT_EQ(knowledge.request_connections(), (std::vector<int>{0}));
}

TEST_F(ConnectionReuse, AKeptConnectionCarriesNothingOfTheRequestBefore)
{
    SocketPeer peer;
    auto core = testing::start_core(peer.base_url(), peer.base_url());
    ASSERT_EQ(run(*core, "handle_fetch_topics"), R"(["t"])");
    (void)testing::run_command(*core, "handle_sign_up",
                               {{"first_name", "f"}, {"last_name", "l"}, {"username", "u"}, {"password", "p"}});
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[0].head.find("Authorization: Bearer "), std::string::npos);
    EXPECT_EQ(requests[1].head.find("Authorization"), std::string::npos);
    EXPECT_EQ(requests[1].head.find("Cookie"), std::string::npos);
}

// However the peer ends an idle kept connection, the next call goes out once, on a new one.
TEST_F(ConnectionReuse, APeerClosingAnIdleConnectionCostsTheNextCallNothing)
{
    for (Then then : {Then::close_tls, Then::close_tcp, Then::reset, Then::stray_answer}) {
        SCOPED_TRACE(static_cast<int>(then));
        SocketPeer peer({{true, then}});
        auto core = testing::start_core(peer.base_url(), peer.base_url());
        auto first = run(*core, "handle_fetch_topics");
        ASSERT_EQ(first, R"(["t"])") << (first ? "" : first.error());
        peer.run_idle_steps();
        auto second = run(*core, "handle_fetch_topics");
        EXPECT_EQ(second, R"(["t"])") << (second ? "" : second.error());
        EXPECT_EQ(peer.request_connections(), (std::vector<int>{0, 1}));
    }
}

// A request the peer read before hanging up may have been acted on: it is never sent again.
TEST_F(ConnectionReuse, ARequestThePeerReadIsNeverSentTwice)
{
    struct Case {
        char const* name;
        std::vector<SocketPeer::Step> script;
        std::vector<int> connections;
    };
    std::vector<Case> cases{
        {"kept connection, TLS close", {{true, Then::keep_open}, {false, Then::close_tls}}, {0, 0}},
        {"kept connection, reset", {{true, Then::keep_open}, {false, Then::reset}}, {0, 0}},
        {"fresh connection", {{false, Then::close_tls}}, {0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPeer peer(c.script);
        auto core = testing::start_core(peer.base_url(), peer.base_url());
        CommandResult last;
        for (std::size_t i = 0; i < c.connections.size(); ++i)
            last = run(*core, "handle_fetch_topics");
        EXPECT_EQ(last, std::unexpected("error sending request for url (" + peer.base_url() + "/modules)"));
        EXPECT_EQ(peer.request_connections(), c.connections);
    }
}

// The trust store is read once, yet every new connection is still verified against it.
TEST_F(ConnectionReuse, APeerOutsideTheTrustStoreIsRefused)
{
    auto const& certificates = testing::test_certificates();
    for (auto trusted : {certificates.wrong_host_cert, certificates.ca_file.parent_path() / "missing.pem"}) {
        SCOPED_TRACE(trusted);
        SocketPeer peer;
        ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
        auto core = Core::start(Settings{peer.base_url(), peer.base_url()});
        ASSERT_TRUE(core);
        for (int call = 0; call < 2; ++call)
            EXPECT_EQ(run(**core, "handle_fetch_topics"),
                      std::unexpected("error sending request for url (" + peer.base_url() + "/modules)"));
        EXPECT_TRUE(peer.requests().empty());
    }
}

}  // namespace
}  // namespace brisvane
