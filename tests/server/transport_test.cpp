// The transport under hostile and clumsy clients: idle and stalled connections, malformed framing, oversized
// bodies, forged log lines, the connection caps, the TLS profile and a stop with work in flight. Loopback
// only, every probe bounded in count and time.
#include "practice_process.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace practice_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Signs up one account and returns an access token.
std::string access_token(PracticeService& service)
{
    Https knowledge(service.knowledge_port());
    json account{{"first_name", "T"}, {"last_name", "P"}, {"username", "probe"}, {"password", "probe-password"}};
    EXPECT_EQ(knowledge.send("POST", "/accounts/register", account.dump()).status, 201);
    auto refresh = knowledge.send("POST", "/accounts/login", R"({"username":"probe","password":"probe-password"})");
    auto validated = knowledge.send("POST", "/accounts/validate", json{{"token", refresh.body}}.dump());
    return json::parse(validated.body, nullptr, false).value("jwt_token", "");
}

struct Fds {
    std::vector<int> fds;
    ~Fds()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

void raise_descriptor_limit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

class Transport : public ::testing::Test {
protected:
    std::unique_ptr<PracticeService> start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--data-dir", (m_data.path() / "data").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto service = std::make_unique<PracticeService>(args);
        EXPECT_TRUE(service->ready()) << service->log();
        return service;
    }
    TempDir m_data;
};

TEST_F(Transport, ARequestIsAnsweredWhileAThousandIdleConnectionsAreOpen)
{
    raise_descriptor_limit();
    auto service = start();
    std::string token = access_token(*service);
    Https questions(service->questions_port());
    auto timed_request = [&] {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(questions.send("GET", "/modules", {}, token).status, 200);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    // 1000 connections that never start their handshake: each used to hold one of 16 threads.
    Fds idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_tcp(service->questions_port());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.fds.push_back(fd);
    }
    auto connected = std::chrono::steady_clock::now();
    // Straight behind them, while the service may still be accepting the last ones.
    double behind_ms = timed_request();
    // Then with all of them accepted by the service: none left in the listener's queue.
    while (accept_queue_length(service->questions_port()) != 0 && std::chrono::steady_clock::now() - connected < 10s)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(accept_queue_length(service->questions_port()), 0);
    double open_ms = timed_request();
    // The client gives up after 5 s; the figures themselves go to the README, not into assertions.
    std::printf("GET /modules on a new TLS connection right behind 1000 new idle ones (their accepts queued "
                "ahead of it): %.1f ms; with the 1000 accepted and open: %.1f ms\n",
                behind_ms, open_ms);
    // The idle ones are still there: nothing was refused to make room.
    EXPECT_FALSE(closed_by_peer(idle.fds.front(), 0ms));
    EXPECT_FALSE(closed_by_peer(idle.fds.back(), 0ms));
}

TEST_F(Transport, CapsCloseTheNewestIdleConnectionsNotEveryone)
{
    auto service = start({"--max-connections-per-address", "20", "--max-connections", "30"});
    std::string token = access_token(*service);
    Fds flood;
    for (int i = 0; i < 20; ++i)
        flood.fds.push_back(connect_tcp(service->questions_port(), "127.0.0.2"));
    // Counted as idle only after a second of silence, so a client about to speak is never the one closed.
    std::this_thread::sleep_for(1200ms);
    // The address is at its cap: its next request costs its newest idle connection, not the request.
    EXPECT_EQ(Https(service->questions_port(), Connections::fresh_per_request, "127.0.0.2")
                  .send("GET", "/modules", {}, token)
                  .status,
              200);
    EXPECT_TRUE(closed_by_peer(flood.fds.back(), 1000ms));
    EXPECT_FALSE(closed_by_peer(flood.fds.front(), 0ms));
    // Another address fills the overall cap; a third one is still served.
    Fds others;
    for (int i = 0; i < 11; ++i)
        others.fds.push_back(connect_tcp(service->questions_port(), "127.0.0.3"));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(Https(service->questions_port(), Connections::fresh_per_request, "127.0.0.4")
                  .send("GET", "/modules", {}, token)
                  .status,
              200);
    EXPECT_TRUE(closed_by_peer(others.fds.back(), 1000ms));
    EXPECT_FALSE(closed_by_peer(flood.fds.front(), 0ms));
}

TEST_F(Transport, DeadlinesCloseSilentAndStalledConnections)
{
    auto service = start({"--handshake-seconds", "1", "--head-seconds", "1"});
    int port = service->questions_port();
    Fds raw;
    raw.fds.push_back(connect_tcp(port));  // never says a word
    raw.fds.push_back(connect_tcp(port));  // begins a handshake record and stalls
    ASSERT_EQ(::send(raw.fds.back(), "\x16\x03\x01", 3, MSG_NOSIGNAL), 3);
    RawTls quiet(port);  // shakes hands, then sends no request
    RawTls stalled(port);  // stops halfway through a request head
    ASSERT_TRUE(quiet.connected() && stalled.connected());
    stalled.send("GET /modules HTTP/1.1\r\nHost: l");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_peer(raw.fds[0], 3000ms));
    EXPECT_TRUE(closed_by_peer(raw.fds[1], 3000ms));
    for (RawTls* connection : {&quiet, &stalled}) {
        bool closed = false;
        connection->read_until_closed(3000ms, &closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(Transport, MalformedFramingGetsOneRefusalAndTheConnectionClosed)
{
    auto service = start();
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'a') + "\r\n";
    std::string chunked_over = "POST /accounts/login HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 32; ++i)
        chunked_over += chunk;  // 128 KiB
    chunked_over += "0\r\n\r\n";
    const std::string next = "GET /modules HTTP/1.1\r\nHost: l\r\n\r\n";
    const struct {
        char const* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"chunked body over 64 KiB", chunked_over, 413},
        {"Content-Length over 64 KiB", "POST /accounts/login HTTP/1.1\r\nHost: l\r\nContent-Length: 70000\r\n\r\n",
         413},
        {"conflicting lengths",
         "POST /accounts/login HTTP/1.1\r\nHost: l\r\nContent-Length: 2\r\nContent-Length: 3\r\n"
         "\r\n{}"
             + next,
         400},
        {"malformed length", "POST /accounts/login HTTP/1.1\r\nHost: l\r\nContent-Length: 2x\r\n\r\n{}" + next, 400},
        {"length beside chunked",
         "POST /accounts/login HTTP/1.1\r\nHost: l\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
             + next,
         400},
        {"bad request line, then a request", "GET /modules\r\n\r\n" + next, 400},
        {"bad header name", "GET /modules HTTP/1.1\r\nHost: l\r\nBad Header: x\r\n\r\n" + next, 400},
        {"control bytes in the target", "GET /\x1b[2J\rforged HTTP/1.1\r\nHost: l\r\n\r\n" + next, 400},
        {"target over 2048 bytes", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: l\r\n\r\n" + next, 414},
        {"head over 16 KiB", "GET /modules HTTP/1.1\r\nHost: l\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        // Read as bodiless, these bodies were served as requests of their own: smuggling behind a front end.
        {"a coding after chunked",
         "POST /accounts/login HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked, identity"
         "\r\n\r\n"
             + next,
         400},
        {"gzip alone", "POST /accounts/login HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: gzip\r\n\r\n" + next, 400},
        {"chunked twice",
         "POST /accounts/login HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
         "0\r\n\r\n"
             + next,
         400},
        {"a coding before chunked",
         "POST /accounts/login HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: gzip, chunked"
         "\r\n\r\n0\r\n\r\n"
             + next,
         501},
        {"no Host", "GET /modules HTTP/1.1\r\n\r\n" + next, 400},
        {"two Hosts", "GET /modules HTTP/1.1\r\nHost: l\r\nHost: m\r\n\r\n" + next, 400},
    };
    for (auto const& c : cases) {
        RawTls connection(service->knowledge_port());
        ASSERT_TRUE(connection.connected()) << c.name;
        connection.send(c.bytes);
        bool closed = false;
        auto received = connection.read_until_closed(5000ms, &closed);
        EXPECT_EQ(response_statuses(received), std::vector<int>{c.status}) << c.name << "\n" << received;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_NE(received.find("Connection: close"), std::string::npos) << c.name;
    }
    // Bytes a log viewer would obey are written as escapes: no line of the log can be forged or hidden.
    RawTls high_bytes(service->knowledge_port());
    high_bytes.send("GET /caf\xc3\xa9\\ HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response_statuses(high_bytes.read_until_closed(5000ms)), std::vector<int>{404});
    ASSERT_EQ(service->stop(), 0);
    auto log = service->log();
    EXPECT_NE(log.find("GET /caf\\xc3\\xa9\\x5c 404"), std::string::npos) << log;
    for (char c : log)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " in\n" << log;
}

TEST_F(Transport, AnswersToHeadCarryNoBody)
{
    auto service = start();
    RawTls connection(service->knowledge_port());
    // The GET behind it is read from where the HEAD's answer ends; HTTP/1.0 may leave Host out.
    connection.send("HEAD /accounts/fetch HTTP/1.1\r\nHost: l\r\n\r\nGET /accounts/fetch HTTP/1.0\r\n\r\n");
    auto received = connection.read_until_closed(5000ms);
    auto head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << received;
    EXPECT_TRUE(received.starts_with("HTTP/1.1 405")) << received;
    // The length a GET's body would have, and no body.
    EXPECT_NE(received.substr(0, head_end).find("Content-Length: "), std::string::npos) << received;
    EXPECT_TRUE(received.substr(head_end + 4).starts_with("HTTP/1.0 401")) << received;
}

TEST_F(Transport, AnHttp10RequestWithATransferEncodingIsAnsweredThenTheConnectionClosed)
{
    auto service = start();
    RawTls connection(service->knowledge_port());
    connection.send("POST /accounts/login HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\n\r\nGET /accounts/fetch HTTP/1.1\r\nHost: l\r\n\r\n");
    bool closed = false;
    auto received = connection.read_until_closed(5000ms, &closed);
    EXPECT_TRUE(received.starts_with("HTTP/1.0 400")) << received;
    EXPECT_TRUE(closed);
    EXPECT_EQ(received.find("HTTP/1.1 401"), std::string::npos) << received;
}

TEST_F(Transport, TlsTwelveOffersOnlyForwardSecretAeadSuitesInTheServersOrder)
{
    auto service = start();
    const struct {
        char const* name;
        TlsOffer offer;
        char const* protocol;  // "" when the handshake must fail
        char const* cipher;  // nullptr: any
    } cases[] = {
        {"CBC only",
         {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA"},
         "",
         nullptr},
        {"GCM, the client's favourite last",
         {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"},
         "TLSv1.2",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ChaCha20 and CBC",
         {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305"},
         "TLSv1.2",
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS 1.3", {}, "TLSv1.3", nullptr},
    };
    for (auto const& c : cases) {
        RawTls connection(service->knowledge_port(), "127.0.0.1", c.offer);
        EXPECT_EQ(connection.protocol(), c.protocol) << c.name;
        if (c.cipher) {
            EXPECT_EQ(connection.cipher(), c.cipher) << c.name;
        }
    }
}

// The service is stopped while reports wait behind another writer's lock on the database and sign-ins queue
// for the handler threads, past the end of the drain. It used to free the connection registry under the
// coroutines still using it and die of it. Now it ends with status 0 whether the handlers finish in the
// second grace period or outlive it, every report answered 200 is stored, and a stored report whose answer
// could not be sent is logged as such.
TEST_F(Transport, StoppingWithRequestsInFlightEndsCleanlyAndLosesNoAnsweredReport)
{
    // The drain ends two body timeouts after the signal (4 s), the second grace period as long again. The
    // first row leaves 3 s of that second period for the sign-ins being hashed at the time (at nice 10, so a
    // busy machine stretches them); the second row holds the lock past both periods, within the store's
    // 10 s busy timeout.
    const struct {
        char const* name;
        std::chrono::milliseconds lock_held_after_signal;
        bool handlers_outlive_the_stop;
    } cases[] = {
        {"handlers finish after the drain", 5000ms, false},
        {"handlers outlive the stop", 9000ms, true},
    };
    constexpr int reports = 4;
    constexpr int signins = 24;
    auto skill_path = [](int i) { return "/students/skills/Skill" + std::to_string(i) + "/performance"; };
    for (auto const& c : cases) {
        TempDir data;
        PracticeService service({"--data-dir", data.path().string(), "--body-seconds", "2"});
        ASSERT_TRUE(service.ready()) << service.log();
        std::string token = access_token(service);
        sqlite3* outside = nullptr;
        ASSERT_EQ(sqlite3_open((data.path() / "practice.db").c_str(), &outside), SQLITE_OK);
        sqlite3_busy_timeout(outside, 5000);
        ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::vector<int> answered(reports + signins, -1);
        std::vector<std::thread> clients;
        for (int i = 0; i < reports; ++i) {
            clients.emplace_back([&, i] {
                answered[i]
                    = Https(service.knowledge_port()).send("PATCH", skill_path(i), R"({"correct":true})", token).status;
            });
        }
        std::this_thread::sleep_for(300ms);
        for (int i = reports; i < reports + signins; ++i) {
            clients.emplace_back([&, i] {
                answered[i] = Https(service.knowledge_port())
                                  .send("POST", "/accounts/login",
                                        R"({"username":"probe","password":"probe-password"})")
                                  .status;
            });
        }
        std::this_thread::sleep_for(300ms);
        // The outside writer lets go after the drain is over.
        std::thread outside_writer([&] {
            std::this_thread::sleep_for(c.lock_held_after_signal);
            sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
        });
        auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(service.stop(), 0) << c.name << "\n" << service.log();
        double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        outside_writer.join();
        for (auto& client : clients)
            client.join();

        std::set<std::string> stored;
        sqlite3_stmt* query = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(outside, "SELECT DISTINCT skill_name FROM answers", -1, &query, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(query) == SQLITE_ROW)
            stored.insert(reinterpret_cast<char const*>(sqlite3_column_text(query, 0)));
        sqlite3_finalize(query);
        sqlite3_close(outside);
        auto log = service.log();
        auto logged_undelivered = [&](std::string const& path) {
            std::istringstream lines(log);
            for (std::string line; std::getline(lines, line);) {
                // TIME ADDRESS METHOD TARGET STATUS DURATION
                if (line.find(" PATCH " + path + " 200 ") != std::string::npos && line.ends_with(" not delivered"))
                    return true;
            }
            return false;
        };
        bool counted_at_exit = log.find("requests still being handled") != std::string::npos;
        EXPECT_EQ(counted_at_exit, c.handlers_outlive_the_stop) << c.name << "\n" << log;
        int undelivered = 0;
        for (int i = 0; i < reports; ++i) {
            bool is_stored = stored.contains("Skill" + std::to_string(i));
            if (answered[i] == 200) {
                EXPECT_TRUE(is_stored) << c.name << " " << i << "\n" << log;
            } else if (is_stored) {
                EXPECT_TRUE(counted_at_exit || logged_undelivered(skill_path(i))) << c.name << " " << i << "\n" << log;
                ++undelivered;
            }
        }
        std::printf("%s: stopped in %.1f s with %d reports and %d sign-ins in flight; %zu reports stored, %d of "
                    "them without an answer, %d sign-ins answered\n",
                    c.name, stop_seconds, reports, signins, stored.size(), undelivered,
                    static_cast<int>(std::count(answered.begin() + reports, answered.end(), 200)));
    }
}

TEST_F(Transport, ChunkedFloodsStopAtTheLimitAndMemoryStaysBounded)
{
    auto service = start();
    auto before = process_memory(service->pid());
    // 8 clients at once each try to send 16 MiB chunked: the old transport read all of it (922 MB for 64 MiB).
    constexpr int clients = 8;
    constexpr std::size_t attempted = 16u << 20;
    std::vector<std::thread> senders;
    std::vector<std::vector<int>> statuses(clients);
    for (int i = 0; i < clients; ++i) {
        senders.emplace_back([&, i] {
            RawTls connection(service->knowledge_port());
            connection.send("POST /accounts/register HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n");
            const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
            for (std::size_t sent = 0; sent < attempted && connection.send(chunk); sent += 0x10000) { }
            statuses[i] = response_statuses(connection.read_until_closed(5000ms));
        });
    }
    // The start's password hash already set the peak: sample the resident size while the flood runs instead.
    long highest_kib = before.current_kib;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            highest_kib = std::max(highest_kib, process_memory(service->pid()).current_kib);
            std::this_thread::sleep_for(5ms);
        }
    });
    for (auto& sender : senders)
        sender.join();
    done = true;
    sampler.join();
    for (auto const& seen : statuses) {
        // The 413 is sent as soon as the limit is crossed; a client still writing may see a reset instead.
        EXPECT_TRUE(seen.empty() || seen == std::vector<int>{413});
    }
    std::printf("chunked flood: RSS %ld KiB before, at most %ld KiB during (%d x %zu MiB attempted)\n",
                before.current_kib, highest_kib, clients, attempted >> 20);
    // Each connection holds at most its 64 KiB body and a read buffer: 8 of them fit in a few MiB. The bound
    // leaves room for allocator slack and TLS buffers.
    EXPECT_LT(highest_kib - before.current_kib, 16 * 1024);
}

}  // namespace

// A rolling restart's stop: every request a connection holds at the signal is answered (one in its handler,
// one sent behind it on the same connection, one whose head is only half here, one on a connection accepted
// just before the signal whose hello comes after it); a connection waiting between requests is closed with
// close_notify; one stalled halfway through a head is let go when the drain time is up, and the process
// exits then, not at the head deadline.
TEST_F(Transport, StoppingAnswersEveryRequestConnectionsHoldAndClosesIdleOnesCleanly)
{
    TempDir data;
    PracticeService service({"--data-dir", data.path().string(), "--drain-seconds", "4", "--head-seconds", "60"});
    ASSERT_TRUE(service.ready()) << service.log();
    int port = service.knowledge_port();
    std::string token = access_token(service);
    const std::string skills = "GET /students/skills/ HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token
                               + "\r\n\r\n";
    const std::string report = "PATCH /students/skills/Fractions/performance HTTP/1.1\r\nHost: localhost\r\n"
                               "Authorization: Bearer "
                               + token
                               + "\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"correct\":true}";
    // An outside writer holds SQLite's lock, so the report is still in its handler at the signal.
    sqlite3* outside = nullptr;
    ASSERT_EQ(sqlite3_open((data.path() / "practice.db").c_str(), &outside), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    RawTls idle(port);
    ASSERT_TRUE(idle.send(skills));
    ASSERT_EQ(response_statuses(idle.read_until_closed(2s)), std::vector<int>{200});
    RawTls pipelined(port);
    ASSERT_TRUE(pipelined.send(report + skills));
    RawTls halfway(port);
    ASSERT_TRUE(halfway.send(skills.substr(0, 20)));
    RawTls stalled(port);
    ASSERT_TRUE(stalled.send(skills.substr(0, 20)));
    std::vector<int> late_statuses;
    std::thread late_client([&] {
        RawTls late(port, "127.0.0.1", {}, BeforeHello{"", 500ms});
        if (late.connected() && late.send(skills)) late_statuses = response_statuses(late.read_until_closed(5s));
    });
    std::this_thread::sleep_for(300ms);

    auto signalled = std::chrono::steady_clock::now();
    int exit_status = -2;
    std::thread stopper([&] { exit_status = service.stop(); });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(halfway.send(skills.substr(20)));
    bool idle_closed = false;
    EXPECT_EQ(idle.read_until_closed(1s, &idle_closed), "");
    EXPECT_TRUE(idle_closed);
    EXPECT_TRUE(idle.closed_with_notify());
    std::this_thread::sleep_for(500ms);
    sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(outside);

    bool pipelined_closed = false;
    EXPECT_EQ(response_statuses(pipelined.read_until_closed(5s, &pipelined_closed)), (std::vector<int>{200, 200}));
    EXPECT_TRUE(pipelined_closed);
    EXPECT_EQ(response_statuses(halfway.read_until_closed(5s)), std::vector<int>{200});
    late_client.join();
    EXPECT_EQ(late_statuses, std::vector<int>{200});
    bool stalled_closed = false;
    stalled.read_until_closed(10s, &stalled_closed);
    EXPECT_TRUE(stalled_closed);
    stopper.join();
    double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_EQ(exit_status, 0) << service.log();
    // The drain time (4 s) and the stalled connection's close, far short of its 60 s head deadline.
    EXPECT_LT(stop_seconds, 20) << service.log();
    std::printf("stopped in %.1f s\n", stop_seconds);
}

// Connections the kernel completed while the service could not accept them (stopped here with SIGSTOP), each
// with its request sent, are all answered when SIGTERM comes: none is reset by the closing listener or taken
// for an idle one. Plain HTTP behind a trusted proxy, so the requests can be written before any accept.
TEST_F(Transport, AStopAnswersConnectionsStillWaitingToBeAccepted)
{
    auto service = start({"--listen-plain", "--trusted-proxy", "127.0.0.1", "--only", "questions"});
    const std::string request
        = "GET /modules HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    Fds waiting;
    for (int i = 0; i < 200; ++i) {
        int fd = connect_tcp(service->questions_port());
        ASSERT_GE(fd, 0);
        waiting.fds.push_back(fd);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    ::kill(service->pid(), SIGTERM);
    ::kill(service->pid(), SIGCONT);
    int answered = 0;
    for (int fd : waiting.fds) {
        answered += response_statuses(read_plain_until_closed(fd, std::chrono::seconds(10))) == std::vector<int>{401};
    }
    EXPECT_EQ(answered, 200) << service->log();
    EXPECT_EQ(service->stop(), 0);
}

// Clients connecting all through a stop are each either answered or refused (which a proxy retries on another
// instance); none is let in and then reset, as one the kernel completed just before the listener closed would be.
TEST_F(Transport, AStopAnswersOrRefusesEveryConnectionNeverResetsOne)
{
    auto service = start({"--listen-plain", "--trusted-proxy", "127.0.0.1", "--only", "questions"});
    const std::string request
        = "GET /modules HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1\r\nConnection: close\r\n\r\n";
    std::atomic<int> answered = 0, reset = 0;
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            for (;;) {
                int fd = connect_tcp(service->questions_port());
                if (fd < 0) return;  // refused: the listener is gone
                bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL)
                            == static_cast<ssize_t>(request.size());
                bool ok = sent && response_statuses(read_plain_until_closed(fd, 10000ms)) == std::vector<int>{401};
                ::close(fd);
                ++(ok ? answered : reset);
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    ::kill(service->pid(), SIGTERM);
    clients.clear();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(reset.load(), 0) << "of " << answered.load() + reset.load() << " connections let in";
    EXPECT_EQ(service->stop(), 0);
}

// Behind a TLS-ending proxy the idle kept-alive connections are the proxy's pool, and it may send a request on
// one at any moment: a stopping service keeps them open and answers what comes with `Connection: close`, so no
// request meets a connection closed under it (nginx would not retry a POST there). The connection ends when the
// proxy lets it go, or at its head deadline.
TEST_F(Transport, AStopKeepsAProxysIdleConnectionsOpenAndAnswersOnThemOnce)
{
    auto service = start({"--listen-plain", "--trusted-proxy", "127.0.0.1", "--only", "questions", "--head-seconds",
                          "3", "--drain-seconds", "20"});
    const std::string request = "GET /modules HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1\r\n\r\n";
    Fds pool;
    for (int i = 0; i < 2; ++i) {
        int fd = connect_tcp(service->questions_port());
        ASSERT_GE(fd, 0);
        pool.fds.push_back(fd);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_EQ(response_statuses(read_plain_until_closed(fd, 300ms)), std::vector<int>{401});
    }
    auto signalled = std::chrono::steady_clock::now();
    int exit_status = -2;
    std::thread stopper([&] { exit_status = service->stop(); });
    std::this_thread::sleep_for(1500ms);
    // The first connection is used once more, 1.5 s into the stop: answered, and closed after that answer.
    ASSERT_EQ(::send(pool.fds[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer = read_plain_until_closed(pool.fds[0], 2s);
    EXPECT_EQ(response_statuses(answer), std::vector<int>{401});
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(closed_by_peer(pool.fds[0], 100ms));
    // The second, never used again, is let go by its head deadline, well before the drain time.
    EXPECT_TRUE(closed_by_peer(pool.fds[1], 3s));
    stopper.join();
    EXPECT_EQ(exit_status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
}
