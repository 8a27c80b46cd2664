// The service behind a proxy: which peers may name the client (PROXY header, X-Forwarded-For), and the sign-in
// throttle counting the client so named, so one guesser behind a shared proxy locks out nobody else.
#include "practice_process.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace practice_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The proxy's loopback address, and a peer that is no proxy of ours.
const std::string proxy = "127.0.0.2";
const std::string stranger = "127.0.0.3";

std::string login_request(std::string const& username, std::string const& password, std::string const& extra = {})
{
    std::string body = json{{"username", username}, {"password", password}}.dump();
    return "POST /accounts/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + extra
           + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string proxy_v1(std::string const& client)
{
    return "PROXY TCP4 " + client + " 127.0.0.1 40000 443\r\n";
}

std::string proxy_v2(std::string const& client_bytes, unsigned char command = 1)
{
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += command ? '\x11' : '\x00';
    header += '\0';
    header += static_cast<char>(command ? 12 : 0);
    if (command) header += client_bytes + std::string("\x7f\x00\x00\x01\x9c\x40\x01\xbb", 8);
    return header;
}

// One request over TLS from `source`, after `preamble`; the status, or 0 when the connection was refused.
int over_tls(int port, std::string const& source, std::string const& preamble, std::string const& request)
{
    RawTls tls(port, source, {}, BeforeHello{preamble});
    if (!tls.connected() || !tls.send(request)) return 0;
    auto statuses = response_statuses(tls.read_until_closed(10s));
    return statuses.empty() ? 0 : statuses.front();
}

// One request over plain TCP from `source`; the status, or 0 when the connection closed unanswered.
int over_tcp(int port, std::string const& source, std::string const& request)
{
    int fd = connect_tcp(port, source);
    if (fd < 0) return 0;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string const received = read_plain_until_closed(fd, std::chrono::seconds(10));
    ::close(fd);
    auto statuses = response_statuses(received);
    return statuses.empty() ? 0 : statuses.front();
}

// Registers `username` directly (not through the proxy).
void register_account(int port, std::string const& username)
{
    json account{{"first_name", "A"}, {"last_name", "B"}, {"username", username}, {"password", "right-password"}};
    ASSERT_EQ(Https(port).send("POST", "/accounts/register", account.dump()).status, 201);
}

}  // namespace

TEST(Proxy, PassThroughProxiesNameTheClientAndABystanderSignsInWhileAGuesserIsThrottled)
{
    TempDir data;
    PracticeService service({"--data-dir", data.path().string(), "--trusted-proxy", proxy, "--only", "knowledge"});
    ASSERT_TRUE(service.ready()) << service.log();
    int port = service.knowledge_port();
    register_account(port, "owner");

    const std::string fetch = "GET /accounts/fetch HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    const struct {
        char const* name;
        std::string const& source;
        std::string preamble;
        bool served;
    } cases[] = {
        {"text header from the proxy", proxy, proxy_v1("203.0.113.7"), true},
        {"binary header from the proxy", proxy, proxy_v2(std::string("\xcb\x00\x71\x07", 4)), true},
        {"binary LOCAL from the proxy (its own check)", proxy, proxy_v2("", 0), true},
        {"no header from the proxy", proxy, "", false},
        {"malformed header from the proxy", proxy, "PROXY TCP4 203.0.113.7 nowhere 1 2\r\n", false},
        {"header from another peer (a bad handshake)", stranger, proxy_v1("203.0.113.7"), false},
        {"another peer without one", stranger, "", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(over_tls(port, c.source, c.preamble, fetch), c.served ? 401 : 0) << c.name;

    // A guesser behind the proxy runs into the throttle; the owner, behind the same proxy, does not.
    int status = 0;
    for (int i = 0; i < 8 && status != 429; ++i)
        status = over_tls(port, proxy, proxy_v1("203.0.113.66"), login_request("owner", "wrong-password"));
    EXPECT_EQ(status, 429);
    EXPECT_EQ(over_tls(port, proxy, proxy_v1("203.0.113.77"), login_request("owner", "right-password")), 200);
    // The guesser's own forwarded address stays throttled, and so does a stranger that claims to be someone
    // else by a header no proxy of ours vouches for.
    EXPECT_EQ(over_tls(port, proxy, proxy_v1("203.0.113.66"), login_request("owner", "right-password")), 429);
    status = 0;
    for (int i = 0; i < 8 && status != 429; ++i)
        status = over_tls(port, stranger, "",
                          login_request("owner", "wrong-password", "X-Forwarded-For: 198.51.100.9\r\n"));
    EXPECT_EQ(status, 429);
    EXPECT_EQ(
        over_tls(port, stranger, "", login_request("owner", "right-password", "X-Forwarded-For: 198.51.100.10\r\n")),
        429);
}

TEST(Proxy, BehindATlsEndingProxyTheRightmostUntrustedForwardedAddressIsTheClient)
{
    TempDir data;
    PracticeService service(
        {"--data-dir", data.path().string(), "--trusted-proxy", proxy, "--listen-plain", "--only", "knowledge"});
    ASSERT_TRUE(service.ready()) << service.log();
    int port = service.knowledge_port();
    auto forwarded = [](std::string const& list) { return "X-Forwarded-For: " + list + "\r\n"; };

    EXPECT_EQ(over_tcp(port, stranger, login_request("owner", "right-password", forwarded("198.51.100.1"))), 0);
    EXPECT_EQ(over_tcp(port, proxy, login_request("owner", "right-password")), 400);
    std::string account
        = json{{"first_name", "A"}, {"last_name", "B"}, {"username", "owner"}, {"password", "right-password"}}.dump();
    EXPECT_EQ(over_tcp(port, proxy,
                       "POST /accounts/register HTTP/1.1\r\nHost: x\r\n" + forwarded("198.51.100.1")
                           + "Content-Length: " + std::to_string(account.size()) + "\r\nConnection: close\r\n\r\n"
                           + account),
              201);

    int status = 0;
    for (int i = 0; i < 8 && status != 429; ++i)
        status = over_tcp(port, proxy, login_request("owner", "wrong-password", forwarded("198.51.100.66")));
    EXPECT_EQ(status, 429);
    // The guesser cannot pass for the owner by writing the owner's address in front of its own.
    EXPECT_EQ(
        over_tcp(port, proxy, login_request("owner", "right-password", forwarded("198.51.100.77, 198.51.100.66"))),
        429);
    EXPECT_EQ(over_tcp(port, proxy, login_request("owner", "right-password", forwarded("198.51.100.77"))), 200);
}
