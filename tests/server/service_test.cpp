// The service end to end over real HTTPS, once on SQLite and once on a throwaway PostgreSQL cluster.
#include "pg_cluster.hpp"
#include "practice_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace practice_test;
using nlohmann::json;

namespace {

enum class Backend { sqlite, postgres };

std::string registration(std::string const& username, std::string const& password = "correct horse")
{
    return json{{"first_name", "Ada"}, {"last_name", "Lovelace"}, {"username", username}, {"password", password}}
        .dump();
}

std::string credentials(std::string const& username, std::string const& password)
{
    return json{{"username", username}, {"password", password}}.dump();
}

class ServiceTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::postgres) m_database = fresh_postgres_database();
    }

    // The same storage every time, so a restarted service finds what the previous one kept.
    std::vector<std::string> storage() const
    {
        if (GetParam() == Backend::postgres) return {"--database", m_database};
        return {"--data-dir", (m_data.path() / "data").string()};
    }

    std::unique_ptr<PracticeService> start(std::vector<std::string> extra = {})
    {
        auto args = storage();
        args.insert(args.end(), extra.begin(), extra.end());
        auto service = std::make_unique<PracticeService>(args);
        EXPECT_TRUE(service->ready()) << service->log();
        return service;
    }

    // Registers `username` and returns a refresh token and an access token for it.
    std::pair<std::string, std::string> sign_up_and_in(Https& knowledge, std::string const& username)
    {
        EXPECT_EQ(knowledge.send("POST", "/accounts/register", registration(username)).status, 201);
        auto login = knowledge.send("POST", "/accounts/login", credentials(username, "correct horse"));
        EXPECT_EQ(login.status, 200) << login.body;
        auto validated = knowledge.send("POST", "/accounts/validate", json{{"token", login.body}}.dump());
        EXPECT_EQ(validated.status, 200) << validated.body;
        return {login.body, json::parse(validated.body, nullptr, false).value("jwt_token", "")};
    }

    TempDir m_data;
    std::string m_database;
};

TEST_P(ServiceTest, WholeFlowFromRegistrationToProgress)
{
    auto service = start();
    Https knowledge(service->knowledge_port());
    Https questions(service->questions_port());

    // Members in another order than the client happens to use: receivers must not care.
    auto created = knowledge.send("POST", "/accounts/register",
                                  R"({"password":"pa\"ss\\word","username":"ada","last_name":"L","first_name":"Ada"})");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "");

    auto login = knowledge.send("POST", "/accounts/login", credentials("ada", "pa\"ss\\word"));
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.content_type, "text/plain; charset=utf-8");
    // 256 random bits in unpadded base64url are 43 characters.
    EXPECT_EQ(login.body.size(), 43u);
    EXPECT_EQ(login.body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    auto validated = knowledge.send("POST", "/accounts/validate", json{{"token", login.body}}.dump());
    ASSERT_EQ(validated.status, 200);
    auto jwt = json::parse(validated.body);
    EXPECT_EQ(jwt["valid"], true);
    EXPECT_TRUE(jwt["user_id"].is_string());
    std::string token = jwt["jwt_token"];

    auto account = knowledge.send("GET", "/accounts/fetch", {}, token);
    ASSERT_EQ(account.status, 200);
    EXPECT_EQ(json::parse(account.body), (json{{"first_name", "Ada"}, {"last_name", "L"}, {"username", "ada"}}));

    EXPECT_EQ(json::parse(knowledge.send("GET", "/students/skills/", {}, token).body), json::array());

    auto topics = json::parse(questions.send("GET", "/modules", {}, token).body);
    ASSERT_TRUE(topics.is_array());
    EXPECT_GE(topics.size(), 8u);
    EXPECT_NE(std::find(topics.begin(), topics.end(), "Linear equations"), topics.end());

    auto pair = questions.send("GET", "/generate/Linear%20equations/", {}, token);
    ASSERT_EQ(pair.status, 200);
    auto generated = json::parse(pair.body);
    EXPECT_TRUE(generated["question"].is_string() && generated["answer"].is_string());

    EXPECT_EQ(
        knowledge.send("PATCH", "/students/skills/Linear%20equations/performance", R"({"correct":true})", token).status,
        200);
    auto skills = json::parse(knowledge.send("GET", "/students/skills/", {}, token).body);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0]["skill_name"], "Linear equations");
    EXPECT_TRUE(skills[0]["progression"].is_number());
    if (GetParam() == Backend::sqlite) {
        // The signing key is a secret: owner read and write only.
        auto key = std::filesystem::status(m_data.path() / "data" / "signing-key.pem").permissions();
        EXPECT_EQ(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(service->stop(), 0);
    // The access log names requests but never their tokens, passwords or bodies.
    auto log = service->log();
    EXPECT_NE(log.find("PATCH /students/skills/Linear%20equations/performance 200"), std::string::npos) << log;
    for (std::string const& secret : {token, login.body, std::string("ss\\\\word")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_P(ServiceTest, MasteryFollowsHandWorkedValues)
{
    auto service = start();
    Https knowledge(service->knowledge_port());
    auto [refresh, token] = sign_up_and_in(knowledge, "grace");

    // Defaults prior 0.1, learn 0.15, guess 0.2, slip 0.1. Reported is the posterior; the next answer starts
    // from it carried through learning (P).
    // correct:   post = 0.1*0.9 / (0.09 + 0.9*0.2) = 0.09/0.27 = 1/3;  P1 = 1/3 + (2/3)*0.15 = 13/30
    // correct:   post = (13/30*0.9) / (13/30*0.9 + 17/30*0.2) = 11.7/15.1 = 117/151;
    //            P2 = 117/151 + (34/151)*0.15 = 122.1/151
    // incorrect: post = (122.1/151*0.1) / (122.1/151*0.1 + 28.9/151*0.8) = 12.21/35.33
    const std::vector<std::pair<bool, double>> steps = {{true, 1.0 / 3}, {true, 117.0 / 151}, {false, 12.21 / 35.33}};
    // The skill name holds "/", "?" and a space: sent as one percent-encoded segment, it must stay one.
    const std::string other = "Ratios/Rates? now";
    ASSERT_EQ(
        knowledge.send("PATCH", "/students/skills/Ratios%2FRates%3F%20now/performance", R"({"correct":false})", token)
            .status,
        200);
    for (auto [correct, expected] : steps) {
        auto reply = knowledge.send("PATCH", "/students/skills/Fractions/performance",
                                    json{{"correct", correct}}.dump(), token);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_NEAR(json::parse(reply.body)["progression"].get<double>(), expected, 1e-12);
    }
    auto skills = json::parse(knowledge.send("GET", "/students/skills/", {}, token).body);
    ASSERT_EQ(skills.size(), 2u);
    // Listed in the order first reported.
    EXPECT_EQ(skills[0]["skill_name"], other);
    // incorrect from the prior: post = 0.01 / (0.01 + 0.9*0.8) = 1/73, below the prior
    EXPECT_NEAR(skills[0]["progression"].get<double>(), 1.0 / 73, 1e-12);
    EXPECT_EQ(skills[1]["skill_name"], "Fractions");
    EXPECT_NEAR(skills[1]["progression"].get<double>(), 12.21 / 35.33, 1e-12);
}

TEST_P(ServiceTest, RegistrationRefusesBadBodiesAndTakenNames)
{
    auto service = start();
    Https knowledge(service->knowledge_port());
    const std::string over_64 = std::string(65, 'a');
    const std::string umlauts_64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "ü";
        return s;
    }();
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {"not json", 400},
        {"[]", 400},
        {R"({"first_name":"A","last_name":"B","username":"x1"})", 400},  // no password
        {R"({"first_name":"A","last_name":"B","username":"x2","password":12345678})", 400},  // not a string
        {R"({"first_name":"A","last_name":"B","username":"x3","password":"12345678","x":1})", 400},  // extra member
        {registration(""), 400},
        {registration(over_64), 400},
        {registration("tab\there"), 400},
        {registration("short-pw", "1234567"), 400},
        {registration("ümlaut-pw", "üüüüüüü"), 400},  // 7 code points, 14 bytes
        {registration(umlauts_64), 201},  // 64 code points, 128 bytes
        {registration("eight-pw", "12345678"), 201},
    };
    for (auto const& c : cases)
        EXPECT_EQ(knowledge.send("POST", "/accounts/register", c.body).status, c.status) << c.body;
    auto taken = knowledge.send("POST", "/accounts/register", registration("eight-pw", "another-password"));
    EXPECT_EQ(taken.status, 409);
    EXPECT_TRUE(json::parse(taken.body).contains("error"));
}

TEST_P(ServiceTest, BearerEndpointsRefuseMissingBadAndExpiredTokens)
{
    auto service = start();
    Https knowledge(service->knowledge_port());
    Https questions(service->questions_port());
    auto [refresh, token] = sign_up_and_in(knowledge, "alan");

    // A second process on the same storage shares the signing key but issues tokens that expire at once.
    auto expiring = start({"--token-minutes", "0"});
    Https expiring_knowledge(expiring->knowledge_port());
    auto expired = json::parse(
        expiring_knowledge.send("POST", "/accounts/validate", json{{"token", refresh}}.dump()).body)["jwt_token"];

    // A service with storage of its own has another key: its tokens must not pass here.
    TempDir elsewhere;
    PracticeService stranger({"--data-dir", (elsewhere.path() / "data").string()});
    Https stranger_knowledge(stranger.knowledge_port());
    // "alan" is the second account there, so the stranger's claims name another user id than ours.
    sign_up_and_in(stranger_knowledge, "someone");
    auto [stranger_refresh, foreign] = sign_up_and_in(stranger_knowledge, "alan");

    // Our header and signature around the stranger's claims (sub "2").
    auto dot = token.find('.');
    auto last = token.rfind('.');
    std::string payload_swapped = token.substr(0, dot + 1)
                                  + foreign.substr(foreign.find('.') + 1, foreign.rfind('.') - foreign.find('.') - 1)
                                  + token.substr(last);
    std::string signature_flipped = token;
    signature_flipped[last + 5] = signature_flipped[last + 5] == 'A' ? 'B' : 'A';
    // The signature's last character carries 2 bits of the 512 and 4 unused ones: flipping an unused one
    // decodes to the same bytes, but is another spelling of the token and must not pass.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string respelt = token;
    respelt.back() = alphabet[alphabet.find(respelt.back()) ^ 1];
    // {"alg":"none","typ":"JWT"} with the original claims and no signature.
    std::string alg_none = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0" + token.substr(dot, last - dot) + ".";

    const std::vector<std::optional<std::string>> refused = {
        std::nullopt,      "",      "garbage", "a.b.c", expired.get<std::string>(), foreign, payload_swapped,
        signature_flipped, respelt, alg_none};
    for (auto const& bad : refused) {
        for (auto [client, method, path] :
             {std::tuple{&knowledge, "GET", "/accounts/fetch"}, std::tuple{&knowledge, "GET", "/students/skills/"},
              std::tuple{&knowledge, "PATCH", "/students/skills/Addition/performance"},
              std::tuple{&questions, "GET", "/modules"}, std::tuple{&questions, "GET", "/generate/Addition/"}}) {
            auto answer = client->send(method, path, R"({"correct":true})", bad);
            EXPECT_EQ(answer.status, 401) << path << " with " << bad.value_or("(none)");
            EXPECT_TRUE(json::parse(answer.body, nullptr, false).contains("error")) << answer.body;
        }
    }
    EXPECT_EQ(knowledge.send("GET", "/accounts/fetch", {}, token).status, 200);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", json{{"token", stranger_refresh}}.dump()).status, 401);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", json{{"token", refresh + "x"}}.dump()).status, 401);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", R"({"token":7})").status, 400);
}

TEST_P(ServiceTest, WrongPasswordsSlowTheGuessingAddressNotTheOwner)
{
    auto service = start();
    Https owner(service->knowledge_port());
    sign_up_and_in(owner, "edsger");
    Https guesser(service->knowledge_port(), Connections::fresh_per_request, "127.0.0.2");

    auto unknown = guesser.send("POST", "/accounts/login", credentials("nobody", "whatever1"));
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(json::parse(unknown.body)["error"], "invalid credentials");
    // Five wrong passwords per name and address are free; the sixth is checked, then a wait begins.
    for (int attempt = 1; attempt <= 6; ++attempt)
        EXPECT_EQ(guesser.send("POST", "/accounts/login", credentials("edsger", "wrong-password")).status, 401)
            << attempt;
    auto held = guesser.send("POST", "/accounts/login", credentials("edsger", "correct horse"));
    EXPECT_EQ(held.status, 429);
    EXPECT_TRUE(json::parse(held.body).contains("error"));
    // The owner, from their own address, is not held back by someone else's guesses.
    EXPECT_EQ(owner.send("POST", "/accounts/login", credentials("edsger", "correct horse")).status, 200);
    // After the wait (1 s after the sixth), one more guess is checked, and the next wait is twice as long.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(guesser.send("POST", "/accounts/login", credentials("edsger", "wrong-again")).status, 401);
    EXPECT_EQ(guesser.send("POST", "/accounts/login", credentials("edsger", "wrong-again")).status, 429);

    // Spreading guesses over many names runs into the address's own budget: 32 names, then one more every
    // 5 minutes.
    Https sprayer(service->knowledge_port(), Connections::fresh_per_request, "127.0.0.3");
    for (int name = 0; name < 32; ++name)
        EXPECT_EQ(
            sprayer.send("POST", "/accounts/login", credentials("name" + std::to_string(name), "guess-one")).status,
            401)
            << name;
    EXPECT_EQ(sprayer.send("POST", "/accounts/login", credentials("name32", "guess-one")).status, 429);
    EXPECT_EQ(owner.send("POST", "/accounts/login", credentials("edsger", "correct horse")).status, 200);
}

TEST_P(ServiceTest, SignInRefusesWhatNoAccountCanHaveBeforeCountingIt)
{
    auto service = start();
    Https owner(service->knowledge_port());
    sign_up_and_in(owner, "grace");
    Https prober(service->knowledge_port(), Connections::fresh_per_request, "127.0.0.4");
    struct Case {
        std::string username, password, error;
    };
    const Case cases[] = {
        {std::string(60'000, 'x'), "wrong-password", "user name is longer than 64 characters"},
        {std::string(65, 'y'), "wrong-password", "user name is longer than 64 characters"},
        {"", "wrong-password", "user name is empty"},
        {"gr\x01"
         "ce",
         "wrong-password", "user name contains control characters"},
        {"grace", "short", "password is shorter than 8 characters"},
    };
    // Ten of each, far past the address's budget, were it counting them.
    for (auto const& c : cases) {
        for (int i = 0; i < 10; ++i) {
            auto answer = prober.send("POST", "/accounts/login", credentials(c.username, c.password));
            ASSERT_EQ(answer.status, 400) << c.error;
            EXPECT_EQ(json::parse(answer.body)["error"], c.error);
        }
    }
    EXPECT_EQ(prober.send("POST", "/accounts/login", credentials("grace", "wrong-password")).status, 401);
    EXPECT_EQ(prober.send("POST", "/accounts/login", credentials("grace", "correct horse")).status, 200);
}

TEST_P(ServiceTest, ASignInFloodIsRefusedAtOnceAndHoldsUpNobodyElse)
{
    // One hashing thread and room for two waiting: 16 connections signing in overflow it at once.
    auto service = start({"--hashing-threads", "1", "--hashing-queue", "2"});
    Https knowledge(service->knowledge_port());
    auto [ada_refresh, ada_access] = sign_up_and_in(knowledge, "ada");
    for (char const* name : {"flood0", "flood1", "flood2"})
        sign_up_and_in(knowledge, name);

    auto median_validate_ms = [&](int rounds) {
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            auto started = std::chrono::steady_clock::now();
            auto answer = knowledge.send("POST", "/accounts/validate", json{{"token", ada_refresh}}.dump());
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
            EXPECT_EQ(answer.status, 200) << "round " << i << ": " << answer.body;
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    double quiet = median_validate_ms(20);

    std::atomic<bool> flooding{true};
    std::mutex seen_mutex;
    std::map<int, int> statuses;
    std::set<std::string> retry_afters;
    std::vector<std::thread> flood;
    for (int connection = 0; connection < 16; ++connection) {
        flood.emplace_back([&, connection] {
            Https client(service->knowledge_port(), Connections::kept_alive);
            std::string body = credentials("flood" + std::to_string(connection % 3), "correct horse");
            while (flooding) {
                auto answer = client.send("POST", "/accounts/login", body);
                std::lock_guard lock(seen_mutex);
                ++statuses[answer.status];
                if (answer.status == 503) retry_afters.insert(answer.retry_after);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double flooded = median_validate_ms(20);
    flooding = false;
    for (auto& thread : flood)
        thread.join();
    std::printf("validate median: %.1f ms quiet, %.1f ms under 16 connections signing in\n", quiet, flooded);
    for (auto [status, count] : statuses)
        std::printf("  sign-ins answered %d: %d\n", status, count);

    // Every sign-in was answered, at once when refused: no time-out (0), no storage failure.
    for (auto [status, count] : statuses)
        EXPECT_TRUE(status == 200 || status == 503) << status << " x" << count;
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[503], 0);
    EXPECT_EQ(retry_afters, std::set<std::string>{"1"});

    // One account keeps its newest ten refresh tokens: the eleventh sign-in retires the first.
    std::vector<std::string> tokens;
    for (int i = 0; i < 11; ++i)
        tokens.push_back(knowledge.send("POST", "/accounts/login", credentials("ada", "correct horse")).body);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", json{{"token", ada_refresh}}.dump()).status, 401);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", json{{"token", tokens[0]}}.dump()).status, 401);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", json{{"token", tokens[1]}}.dump()).status, 200);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", json{{"token", tokens[10]}}.dump()).status, 200);
}

TEST_P(ServiceTest, RefusesMalformedRequests)
{
    auto service = start();
    Https knowledge(service->knowledge_port());
    Https questions(service->questions_port());
    auto [refresh, token] = sign_up_and_in(knowledge, "ken");

    // 64 KiB is the most a body may hold.
    std::string huge = R"({"username":")" + std::string(64 * 1024, 'a') + R"(","password":"x"})";
    EXPECT_EQ(knowledge.send("POST", "/accounts/login", huge).status, 413);

    std::string s128, s129;
    for (int i = 0; i < 128; ++i)
        s128 += "%C3%A9";  // é, two bytes each: counted as one character
    s129 = s128 + "x";
    const struct {
        std::string skill;
        std::string body;
        int status;
    } reports[] = {
        {"Addition", R"({"correct":"yes"})", 400},
        {"Addition", R"({})", 400},
        {"Addition", R"({"correct":true,"extra":1})", 400},
        {"Addition", R"(true)", 400},
        {"Addition", "", 400},
        {"", R"({"correct":true})", 400},
        {s129, R"({"correct":true})", 400},
        {"%FF%FE", R"({"correct":true})", 400},  // not UTF-8
        {"bad%2", R"({"correct":true})", 400},  // broken escape
        {"line%0Abreak", R"({"correct":true})", 400},
        {s128, R"({"correct":true})", 200},
    };
    for (auto const& r : reports)
        EXPECT_EQ(knowledge.send("PATCH", "/students/skills/" + r.skill + "/performance", r.body, token).status,
                  r.status)
            << r.skill << " " << r.body;

    auto unknown_topic = questions.send("GET", "/generate/Astrology/", {}, token);
    EXPECT_EQ(unknown_topic.status, 404);
    EXPECT_TRUE(json::parse(unknown_topic.body).contains("error"));
    // A topic with "/" must not be split into a known one.
    EXPECT_EQ(questions.send("GET", "/generate/Addition%2F/", {}, token).status, 404);
    EXPECT_EQ(questions.send("GET", "/generate/Addition", {}, token).status, 404);
    EXPECT_EQ(questions.send("GET", "/modules/", {}, token).status, 404);
    EXPECT_EQ(knowledge.send("GET", "/students/skills", {}, token).status, 404);
    EXPECT_EQ(knowledge.send("GET", "/accounts/login").status, 405);
    // Long targets are refused before any pattern matching runs over them.
    EXPECT_EQ(knowledge.send("GET", "/" + std::string(2000, 'a'), {}, token).status, 404);
    EXPECT_EQ(knowledge.send("GET", "/" + std::string(3000, 'a'), {}, token).status, 414);
    EXPECT_EQ(questions.send("GET", "/accounts/fetch", {}, token).status, 404);
}

TEST_P(ServiceTest, EverythingSurvivesARestart)
{
    std::string refresh, token;
    {
        auto service = start();
        Https knowledge(service->knowledge_port());
        std::tie(refresh, token) = sign_up_and_in(knowledge, "margaret");
        ASSERT_EQ(
            knowledge.send("PATCH", "/students/skills/Exponents/performance", R"({"correct":true})", token).status,
            200);
        EXPECT_EQ(service->stop(SIGINT), 0);
    }
    auto service = start();
    Https knowledge(service->knowledge_port());
    // Same key after the restart: the old access token still verifies; the refresh token still exchanges.
    EXPECT_EQ(knowledge.send("GET", "/accounts/fetch", {}, token).status, 200);
    EXPECT_EQ(knowledge.send("POST", "/accounts/validate", json{{"token", refresh}}.dump()).status, 200);
    EXPECT_EQ(knowledge.send("POST", "/accounts/login", credentials("margaret", "correct horse")).status, 200);
    auto skills = json::parse(knowledge.send("GET", "/students/skills/", {}, token).body);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_NEAR(skills[0]["progression"].get<double>(), 1.0 / 3, 1e-12);
    EXPECT_EQ(knowledge.send("POST", "/accounts/register", registration("margaret")).status, 409);
}

TEST_P(ServiceTest, ConcurrentReportsForOneSkillAreNeverLost)
{
    // With learn = 0 an update multiplies the odds of mastery by (1-slip)/guess when correct and by
    // slip/(1-guess) when not, so the final value depends only on how many of each arrived, not their order;
    // a lost update leaves a different value. prior 0.5: odds 1; 40 correct, 40 incorrect:
    // odds = (0.8/0.3)^40 * (0.2/0.7)^40 = (16/21)^40.
    auto service = start({"--bkt-prior", "0.5", "--bkt-learn", "0", "--bkt-guess", "0.3", "--bkt-slip", "0.2"});
    Https knowledge(service->knowledge_port());
    auto [refresh, token] = sign_up_and_in(knowledge, "leslie");

    constexpr int threads = 8;
    constexpr int reports_per_thread = 10;
    std::vector<std::thread> workers;
    std::atomic<int> accepted{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Https client(service->knowledge_port());
            for (int i = 0; i < reports_per_thread; ++i) {
                bool correct = (t + i) % 2 == 0;
                if (client
                        .send("PATCH", "/students/skills/Division/performance", json{{"correct", correct}}.dump(),
                              token)
                        .status
                    == 200)
                    ++accepted;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    ASSERT_EQ(accepted, threads * reports_per_thread);
    double odds = std::pow(16.0 / 21.0, 40);
    auto skills = json::parse(knowledge.send("GET", "/students/skills/", {}, token).body);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_NEAR(skills[0]["progression"].get<double>(), odds / (1 + odds), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ServiceTest, ::testing::Values(Backend::sqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, ServiceTest, ::testing::Values(Backend::postgres));

TEST(PostgresSharing, ProcessesOnOneDatabaseShareAccountsAndKeys)
{
    std::string database = fresh_postgres_database();
    // Started together: both migrate at once under the advisory lock and agree on one signing key.
    auto first_start = std::async(std::launch::async, [&] {
        return std::make_unique<PracticeService>(std::vector<std::string>{"--database", database});
    });
    auto second = std::make_unique<PracticeService>(std::vector<std::string>{"--database", database});
    auto first = first_start.get();
    ASSERT_TRUE(first->ready()) << first->log();
    ASSERT_TRUE(second->ready()) << second->log();
    Https a(first->knowledge_port());
    Https b(second->knowledge_port());
    Https b_questions(second->questions_port());

    ASSERT_EQ(a.send("POST", "/accounts/register", registration("frances")).status, 201);
    EXPECT_EQ(b.send("POST", "/accounts/register", registration("frances")).status, 409);
    auto refresh = b.send("POST", "/accounts/login", credentials("frances", "correct horse")).body;
    std::string token = json::parse(
        a.send("POST", "/accounts/validate", json{{"token", refresh}}.dump()).body)["jwt_token"];
    EXPECT_EQ(b.send("GET", "/accounts/fetch", {}, token).status, 200);
    EXPECT_EQ(b_questions.send("GET", "/modules", {}, token).status, 200);

    // A right password is never refused for someone else's wrong ones, whichever process counted them.
    for (int attempt = 0; attempt < 5; ++attempt)
        (attempt % 2 ? a : b).send("POST", "/accounts/login", credentials("frances", "wrong-password"));
    EXPECT_EQ(a.send("POST", "/accounts/login", credentials("frances", "correct horse")).status, 200);
    EXPECT_EQ(b.send("POST", "/accounts/login", credentials("frances", "correct horse")).status, 200);
}

TEST(PostgresSharing, AGuesserGetsOneInstancesBudgetWhicheverInstanceAnswers)
{
    std::string database = fresh_postgres_database();
    PracticeService first({"--database", database});
    PracticeService second({"--database", database});
    ASSERT_TRUE(first.ready()) << first.log();
    ASSERT_TRUE(second.ready()) << second.log();
    Https setup(first.knowledge_port());
    ASSERT_EQ(setup.send("POST", "/accounts/register", registration("ada")).status, 201);
    auto from = [&](std::string const& address) {
        std::vector<Https> clients;
        clients.emplace_back(first.knowledge_port(), Connections::fresh_per_request, address);
        clients.emplace_back(second.knowledge_port(), Connections::fresh_per_request, address);
        return clients;
    };

    // Guesses alternating between the instances are checked as often as one instance alone checks them.
    auto guesser = from("127.0.0.2");
    int checked = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        int status = guesser[attempt % 2].send("POST", "/accounts/login", credentials("ada", "wrong-password")).status;
        if (status == 429) break;
        ASSERT_EQ(status, 401) << attempt;
        ++checked;
    }
    EXPECT_EQ(checked, 6);
    for (auto& instance : guesser)
        EXPECT_EQ(instance.send("POST", "/accounts/login", credentials("ada", "correct horse")).status, 429);
    // The owner, from an address of their own, signs in meanwhile through either instance.
    for (auto& instance : from("127.0.0.3"))
        EXPECT_EQ(instance.send("POST", "/accounts/login", credentials("ada", "correct horse")).status, 200);

    // Guesses sent all at once, half to each instance, cannot slip past the count either.
    std::vector<std::future<int>> answers;
    for (int attempt = 0; attempt < 16; ++attempt) {
        answers.push_back(std::async(std::launch::async, [&, attempt] {
            Https client(attempt % 2 ? second.knowledge_port() : first.knowledge_port(), Connections::fresh_per_request,
                         "127.0.0.4");
            return client.send("POST", "/accounts/login", credentials("ada", "guess-number-" + std::to_string(attempt)))
                .status;
        }));
    }
    std::map<int, int> statuses;
    for (auto& answer : answers)
        ++statuses[answer.get()];
    std::string seen;
    for (auto [status, count] : statuses)
        seen += " " + std::to_string(status) + ":" + std::to_string(count);
    EXPECT_EQ(statuses[401], 6) << seen;
    EXPECT_EQ(statuses[429], 10) << seen;
}

}  // namespace
