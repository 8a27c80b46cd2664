// What an operator relies on: refusals at start, honest answers while the database is away, the admin
// listener, configuration from the environment and the access log.
#include "pg_cluster.hpp"
#include "practice_process.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

using namespace practice_test;
using nlohmann::json;

namespace {

// Drives the real service binary from outside, over HTTPS, plain HTTP and the shell, and sets its
// answers against what its database, stderr and exit status show. A typical test makes a fresh
// store, starts PracticeService on it, asserts ready() before using a port, and obtains tokens
// through student_token. The load tests give each thread its own Reporter and read the tallies
// only after joining. database_scalar goes round the service to plant or inspect rows. Refusals to
// start are run through run_command instead, since there the exit status and the message are the
// result.
enum class Backend { sqlite, postgres };

// Runs one statement on the service's database behind its back; the first column of the first row, if any.
std::string database_scalar(Backend backend, std::string const& where, std::string const& sql)
{
    // Stays empty when the statement yields no row, as an INSERT does, so callers that convert the
    // result to a number must use a query that returns one.
    std::string value;
    if (backend == Backend::postgres) {
        PGconn* conn = PQconnectdb(where.c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        EXPECT_TRUE(PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK)
            << PQerrorMessage(conn);
        // Both success codes pass the check above, but only PGRES_TUPLES_OK carries rows; a plain
        // command ends in PGRES_COMMAND_OK and has nothing to fetch.
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
        PQclear(result);
        PQfinish(conn);
        return value;
    }
    // For SQLite `where` is the data directory, not the file: the same value the service gets as
    // --data-dir, with the database's file name added here.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((where + "/practice.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into
    // `value` first.
    if (sqlite3_step(statement) == SQLITE_ROW) value = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// The options a serving start needs besides its storage, for command lines built by hand. It
// begins with a space so that it can follow the binary's path directly. Port 0 lets the system
// choose free ports, so such a run cannot collide with a service that is already listening.
std::string certificate_args()
{
    return " --cert " + (test_certs() / "server.pem").string() + " --key " + (test_certs() / "server-key.pem").string()
           + " --knowledge-port 0 --questions-port 0";
}

TEST(Schema, ABinaryRefusesADatabaseNewerThanItKnows)
{
    for (Backend backend : {Backend::sqlite, Backend::postgres}) {
        SCOPED_TRACE(backend == Backend::sqlite ? "sqlite" : "postgres");
        TempDir scratch;
        std::string where = backend == Backend::postgres ? fresh_postgres_database()
                                                         : (scratch.path() / "data").string();
        // The same storage choice as a piece of shell text, for the two commands below; the
        // PracticeService start takes it as separate arguments.
        std::string storage = (backend == Backend::postgres ? " --database " : " --data-dir ") + where;
        {
            // The service is a temporary, so it is stopped again before the next statement. That
            // one start creates the schema whose version is read below.
            ASSERT_TRUE(PracticeService({backend == Backend::postgres ? "--database" : "--data-dir", where}).ready());
        }

        // What a newer binary leaves behind after its migration.
        int known = std::stoi(database_scalar(backend, where, "SELECT MAX(version) FROM schema_version"));
        // One above the highest known version is the smallest step that must be refused: if the
        // binary knows 1 to 4, the row says 5 and the message must name 5 and the range 1 to 4.
        database_scalar(backend, where,
                        "INSERT INTO schema_version (version) VALUES (" + std::to_string(known + 1) + ")");

        auto err = scratch.path() / "err";
        // Both ways into the database are tried, serving and the `fit` subcommand, which is run
        // without certificates or ports.
        for (std::string command :
             {std::string(PRACTICE_BIN) + certificate_args(), std::string(PRACTICE_BIN) + " fit"}) {
            SCOPED_TRACE(command);
            // A start that is wrongly accepted would serve on without end; `timeout` then kills it
            // after 30 seconds and its own exit status, 124, fails the comparison with 3. The
            // error file is truncated by each run, so a message from the first command cannot
            // satisfy the second.
            int status = run_command("timeout 30 " + command + storage + " >/dev/null 2>" + err.string());
            EXPECT_EQ(status, 3);
            EXPECT_NE(read_file(err).find("the database's schema is version " + std::to_string(known + 1)
                                          + "; this brisvane-practice knows versions 1 to " + std::to_string(known)),
                      std::string::npos)
                << read_file(err);
        }
        // Left as it was: nothing migrated down or over.
        EXPECT_EQ(database_scalar(backend, where,
                                  "SELECT COUNT(*) FROM schema_version WHERE version > " + std::to_string(known)),
                  "1");
    }
}

// Registers `username` and returns an access token for it.
std::string student_token(Https& knowledge, std::string const& username)
{
    EXPECT_EQ(
        knowledge
            .send("POST", "/accounts/register",
                  json{{"first_name", "A"}, {"last_name", "B"}, {"username", username}, {"password", "correct horse"}}
                      .dump())
            .status,
        201);
    // Two steps lead to the token: the body of the login answer is itself the token that
    // /accounts/validate exchanges for the JWT. Registration must come first, and a name can be
    // registered once per database, so callers use a different name for each student.
    auto login = knowledge.send("POST", "/accounts/login",
                                json{{"username", username}, {"password", "correct horse"}}.dump());
    auto validated = knowledge.send("POST", "/accounts/validate", json{{"token", login.body}}.dump());
    // An object without `jwt_token` gives an empty string, which shows up later as refused
    // requests rather than here.
    return json::parse(validated.body, nullptr, false).value("jwt_token", "");
}

// Each student reports answers to skills named by a counter, so the log can be set against what was answered 200.
struct Reporter {
    std::string token;
    std::string name;
    std::set<std::string> acknowledged;
    std::map<int, int> statuses;
    bool retry_after_on_every_503 = true;
    int next = 0;

    // Sends one right answer for a skill this student has not used before and files the outcome.
    // The counter moves on whatever the status, so s0, s1, s2 each stand for exactly one request
    // and a skill found in the log can be traced to one answer.
    int report(int port)
    {
        std::string skill = "s" + std::to_string(next++);
        // A new client for each report, so no connection to the service is carried over from the
        // report before.
        auto answer = Https(port).send("PATCH", "/students/skills/" + skill + "/performance", R"({"correct":true})",
                                       token);
        ++statuses[answer.status];
        if (answer.status == 200) acknowledged.insert(skill);
        // Only ever cleared: a single 503 without Retry-After is remembered however many correct
        // ones follow.
        if (answer.status == 503 && answer.retry_after.empty()) retry_after_on_every_503 = false;
        return answer.status;
    }
};

TEST(Operations, ADatabaseRestartIsAnswered503AndNothingAcknowledgedIsLost)
{
    // A cluster of its own, because stopping the one behind fresh_postgres_database would take the
    // database away from the other tests that use it.
    PostgresCluster cluster;
    std::string url = cluster.new_database();
    PracticeService service({"--database", url});
    ASSERT_TRUE(service.ready()) << service.log();
    Https setup(service.knowledge_port());
    std::vector<Reporter> reporters(8);
    for (std::size_t i = 0; i < reporters.size(); ++i) {
        reporters[i].name = "student" + std::to_string(i);
        reporters[i].token = student_token(setup, reporters[i].name);
    }
    // Runs `each` once per reporter, every one on its own thread, and returns after the last has
    // finished. The tallies are therefore complete and free to read between two calls.
    auto all_at_once = [&](auto each) {
        std::vector<std::thread> threads;
        for (auto& reporter : reporters)
            threads.emplace_back([&] { each(reporter); });
        for (auto& thread : threads)
            thread.join();
    };

    // Every pooled connection in use, then a restart between requests: the first report on each dead connection
    // is run again on a fresh one and answered 200.
    all_at_once([&](Reporter& r) { EXPECT_EQ(r.report(service.knowledge_port()), 200); });
    // No request is sent between these two calls, so the service meets the restart only through
    // connections that have died in its pool.
    cluster.stop();
    cluster.resume();
    all_at_once([&](Reporter& r) { EXPECT_EQ(r.report(service.knowledge_port()), 200); });

    // Reports all along while the database stops for a while and comes back.
    std::atomic<bool> done{false};
    Answer signin;
    // Timeline of the outage: half a second of normal reports, the stop, one sign-in, two more
    // seconds without a database, the restart, then one second in which reports can succeed again.
    // The reporters run until `done`, so they see all of these phases.
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cluster.stop();
        // `setup` is used by this thread alone while the reporters run, as they make their own
        // clients. `signin` is written here and read only after the join.
        signin = setup.send("POST", "/accounts/login",
                            json{{"username", reporters[0].name}, {"password", "correct horse"}}.dump());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cluster.resume();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        done = true;
    });
    all_at_once([&](Reporter& r) {
        while (!done)
            r.report(service.knowledge_port());
    });
    restart.join();
    // A sign-in while the database was away could not ask the throttle kept there: 503, nothing checked.
    EXPECT_EQ(signin.status, 503) << signin.body;
    EXPECT_EQ(signin.retry_after, "1");

    // Totals over all students, including the two rounds before the outage.
    std::map<int, int> statuses;
    for (auto& r : reporters) {
        for (auto [status, count] : r.statuses)
            statuses[status] += count;
        EXPECT_TRUE(r.retry_after_on_every_503) << r.name;
        // What the log holds for the student is exactly what was answered 200.
        PGconn* conn = PQconnectdb(url.c_str());
        // The name was made above from an index, so it can stand inside the quotes.
        std::string sql = "SELECT a.skill_name FROM answers a JOIN accounts u ON u.id = a.account_id "
                          "WHERE u.username = '"
                          + r.name + "'";
        PGresult* rows = PQexec(conn, sql.c_str());
        std::set<std::string> logged;
        for (int row = 0; row < PQntuples(rows); ++row)
            logged.insert(PQgetvalue(rows, row, 0));
        PQclear(rows);
        PQfinish(conn);
        // Comparing whole sets checks both directions: an answer acknowledged but missing from the
        // log fails, and so does one that was logged although its student was told 503.
        EXPECT_EQ(logged, r.acknowledged) << r.name;
    }
    // Built before the lookups below, because operator[] on the map adds a zero entry for a status
    // that did not occur.
    std::string seen;
    for (auto [status, count] : statuses)
        seen += " " + std::to_string(status) + ":" + std::to_string(count);
    EXPECT_GT(statuses[503], 0) << seen;
    // The two rounds before the outage account for 8 + 8 = 16, so more than 16 means that some
    // reports made around the outage succeeded too.
    EXPECT_GT(statuses[200], 16) << seen;
    // The two counts must make up the whole sum: one 500, or one request that got no answer at
    // all, makes the total larger and fails the test.
    EXPECT_EQ(statuses[200] + statuses[503], [&] {
        int all = 0;
        for (auto [status, count] : statuses)
            all += count;
        return all;
    }()) << seen;
    std::printf("statuses during the restart:%s\n", seen.c_str());
}

// Plain HTTP to the admin listener.
std::pair<int, std::string> admin_get(int port, std::string const& path)
{
    httplib::Client client("127.0.0.1", port);
    auto result = client.Get(path);
    // No answer at all becomes status 0, which is no HTTP status and so cannot match an expected
    // one.
    if (!result) return {0, ""};
    return {result->status, result->body};
}

// With the database's commits waiting on the disk, an instance's throughput is how many transactions it keeps in
// the database at once: sixteen students reporting together all reach it together, none queued in the instance
// behind the others (it once held eight, and fell to 0.6 of what the database did with sixteen clients).
TEST(Operations, SixteenReportsAtOnceAllReachTheDatabase)
{
    // A separate cluster also keeps the count of waiting locks honest: pg_locks covers the whole
    // server, and other tests' sessions would be counted with these.
    PostgresCluster cluster;
    std::string url = cluster.new_database();
    PracticeService service({"--database", url});
    ASSERT_TRUE(service.ready()) << service.log();
    Https setup(service.knowledge_port());
    std::vector<Reporter> reporters(16);
    for (std::size_t i = 0; i < reporters.size(); ++i) {
        reporters[i].name = "student" + std::to_string(i);
        reporters[i].token = student_token(setup, reporters[i].name);
    }

    // Every report stops at its first write until this transaction ends.
    PGconn* blocker = PQconnectdb(url.c_str());
    // EXCLUSIVE mode conflicts with the lock a write takes but lets plain reads through, so
    // requests get as far as their first write to the table. The transaction stays open on this
    // connection until the COMMIT below.
    PQclear(PQexec(blocker, "BEGIN; LOCK TABLE answer_counters IN EXCLUSIVE MODE"));
    std::vector<std::thread> threads;
    for (auto& reporter : reporters)
        threads.emplace_back([&] { reporter.report(service.knowledge_port()); });
    // Counts the lock requests that are still waiting, over a new connection each time. A report
    // held back inside the service has asked for no lock and is missing from the number; with
    // eight let through it would stay at 8.
    auto waiting = [&] {
        return std::stoi(database_scalar(Backend::postgres, url, "SELECT count(*) FROM pg_locks WHERE NOT granted"));
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls because the sixteen arrive at their own pace; the deadline turns a service that never
    // gets there into a failed check instead of a hang.
    while (waiting() < 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Not an ASSERT: returning here would destroy threads that are still joinable, which ends the
    // program, and would leave the lock in place.
    EXPECT_EQ(waiting(), 16);
    // Must come before the joins, since the reports cannot finish while the lock is held.
    PQclear(PQexec(blocker, "COMMIT"));
    PQfinish(blocker);
    for (auto& thread : threads)
        thread.join();
    for (auto& reporter : reporters)
        EXPECT_EQ(reporter.statuses[200], 1) << reporter.name;
}

TEST(Operations, TheAdminListenerAnswersProbesAndMetricsAndThePublicPortsDoNot)
{
    TempDir data;
    PracticeService service({"--data-dir", data.path().string(), "--admin-listen", "127.0.0.1:0"});
    ASSERT_TRUE(service.ready()) << service.log();
    ASSERT_NE(service.admin_port(), 0);

    EXPECT_EQ(admin_get(service.admin_port(), "/healthz"), std::pair(200, std::string("ok\n")));
    EXPECT_EQ(admin_get(service.admin_port(), "/readyz"), std::pair(200, std::string("ready\n")));
    // The separation holds in both directions: the admin listener does not serve the students'
    // routes either.
    EXPECT_EQ(admin_get(service.admin_port(), "/students/skills/").first, 404);
    // Two ports times three paths make the six 404s that the metrics below must show under route
    // "other". The admin listener's own 404 just above is not among them.
    for (int port : {service.knowledge_port(), service.questions_port()})
        for (char const* path : {"/healthz", "/readyz", "/metrics"})
            EXPECT_EQ(Https(port).send("GET", path).status, 404) << port << path;

    Https knowledge(service.knowledge_port());
    // One refused request of each kind, so that the counters expected below are exact. The sign-in
    // is for an unknown name, and still counts as admitted by the throttle.
    EXPECT_EQ(knowledge.send("GET", "/students/skills/").status, 401);
    EXPECT_EQ(knowledge.send("PATCH", "/students/skills/Fractions/performance", R"({"correct":true})").status, 401);
    EXPECT_EQ(knowledge.send("POST", "/accounts/login", R"({"username":"nobody","password":"wrong password"})").status,
              401);
    auto [status, text] = admin_get(service.admin_port(), "/metrics");
    EXPECT_EQ(status, 200);
    // Counted by route pattern, never by the target a client made up.
    for (char const* line :
         {"brisvane_practice_requests_total{method=\"GET\",route=\"/students/skills/\",status=\"401\"} 1\n",
          "brisvane_practice_requests_total{method=\"PATCH\",route=\"/students/skills/{}/performance\",status=\"401\"} "
          "1\n",
          "brisvane_practice_requests_total{method=\"GET\",route=\"other\",status=\"404\"} 6\n",
          "brisvane_practice_request_seconds_count{method=\"GET\",route=\"/students/skills/\"} 1\n",
          "brisvane_practice_signin_throttle_total{decision=\"admitted\"} 1\n",
          "# TYPE brisvane_practice_request_seconds histogram\n", "brisvane_practice_hashing_load 0\n",
          "brisvane_practice_store_errors_total{kind=\"unavailable\"} 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    // A newer binary migrated the database under this one: out of the balancer, with the reason.
    database_scalar(Backend::sqlite, (data.path()).string(), "INSERT INTO schema_version (version) VALUES (999)");
    auto [unready, why] = admin_get(service.admin_port(), "/readyz");
    EXPECT_EQ(unready, 503);
    EXPECT_NE(why.find("schema is version 999"), std::string::npos) << why;
    // Still 200: the process is alive, and only its readiness has changed.
    EXPECT_EQ(admin_get(service.admin_port(), "/healthz").first, 200);
}

TEST(Operations, EachRequestLeavesOneLogLineAndPostgresNoticesStayOut)
{
    std::string url = fresh_postgres_database();
    {
        // Creates the tables and stops, leaving the database filled for the start that is
        // examined.
        ASSERT_TRUE(PracticeService({"--database", url}).ready());
    }
    // The second start finds every table there: PostgreSQL would say so in notices.
    PracticeService service({"--database", url});
    ASSERT_TRUE(service.ready()) << service.log();
    EXPECT_EQ(Https(service.knowledge_port()).send("GET", "/students/skills/").status, 401);
    // Waits for the process to end, so the log read next is complete.
    service.stop();
    std::string log = service.log();
    EXPECT_EQ(log.find("NOTICE"), std::string::npos) << log;
    // The line breaks at both ends pin the whole line, so nothing may stand before the time or
    // after the duration, which has one decimal, as in 0.4ms.
    std::regex line(R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 GET /students/skills/ 401 \d+\.\dms\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
}

TEST(Operations, OptionsComeFromTheEnvironmentAndTheCommandLineWins)
{
    TempDir scratch;
    auto from_env = scratch.path() / "from-env";
    auto from_option = scratch.path() / "from-option";
    // One start: the variables and arguments it gets, the directory that must hold the database
    // afterwards, and the one that must not even have been created.
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> args;
        std::filesystem::path used;
        std::filesystem::path unused;
    };
    std::vector<Case> cases = {
        {"environment only", {{"BRISVANE_PRACTICE_DATA_DIR", from_env.string()}}, {}, from_env, from_option},
        {"the option beats its variable",
         {{"BRISVANE_PRACTICE_DATA_DIR", from_env.string()}},
         {"--data-dir", from_option.string()},
         from_option,
         from_env},
        // The storage named on the command line wins over the other kind named in the environment.
        {"--data-dir beats the environment's database",
         {{"BRISVANE_PRACTICE_DATABASE", "postgresql://127.0.0.1:1/none"}},
         {"--data-dir", from_option.string()},
         from_option,
         from_env},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share both directories, so what an earlier one created must go before `used`
        // and `unused` mean anything.
        std::filesystem::remove_all(from_env);
        std::filesystem::remove_all(from_option);
        // Set in the test's own environment, which the service inherits when it is spawned. They
        // are removed again after the run, or the next case would start with them.
        for (auto const& [variable, value] : c.environment)
            ::setenv(variable.c_str(), value.c_str(), 1);
        {
            PracticeService service(c.args);
            EXPECT_TRUE(service.ready()) << service.log();
        }
        for (auto const& [variable, value] : c.environment)
            ::unsetenv(variable.c_str());
        EXPECT_TRUE(std::filesystem::exists(c.used / "practice.db"));
        EXPECT_FALSE(std::filesystem::exists(c.unused));
    }

    auto err = scratch.path() / "err";
    // The assignment in front of the command reaches that command alone. The message has to name
    // the variable as well as the option, as the operator typed only the former.
    int status = run_command("BRISVANE_PRACTICE_THREADS=lots timeout 30 " + std::string(PRACTICE_BIN)
                             + certificate_args() + " --data-dir " + from_env.string() + " >/dev/null 2>"
                             + err.string());
    EXPECT_EQ(status, 2);
    EXPECT_NE(read_file(err).find("BRISVANE_PRACTICE_THREADS: --threads expects a number from 1 to 256, not \"lots\""),
              std::string::npos)
        << read_file(err);
}

TEST(Operations, EveryInstanceOnADatabaseTracesWithTheDefaultsStoredThere)
{
    for (Backend backend : {Backend::sqlite, Backend::postgres}) {
        SCOPED_TRACE(backend == Backend::sqlite ? "sqlite" : "postgres");
        TempDir scratch;
        // Kept as two elements, option and value, so that it can be put before further arguments
        // by `with` and also be joined into a shell command.
        std::vector<std::string> storage = {backend == Backend::postgres ? "--database" : "--data-dir",
                                            backend == Backend::postgres ? fresh_postgres_database()
                                                                         : (scratch.path() / "data").string()};
        auto with = [&](std::vector<std::string> extra) {
            extra.insert(extra.begin(), storage.begin(), storage.end());
            return extra;
        };
        // The first start records its defaults; a later one given none takes them: a first right answer from the
        // prior 0.3 shows 0.27 / 0.41, not the built-in prior's 0.333.
        {
            ASSERT_TRUE(PracticeService(with({"--bkt-prior", "0.3"})).ready());
        }
        {
            PracticeService service(with({}));
            ASSERT_TRUE(service.ready()) << service.log();
            Https knowledge(service.knowledge_port());
            std::string token = student_token(knowledge, "first");
            auto answer = knowledge.send("PATCH", "/students/skills/Fractions/performance", R"({"correct":true})",
                                         token);
            ASSERT_EQ(answer.status, 200) << answer.body;
            // The expected value is the chance that the skill is known after one right answer,
            // with slip 0.1 and guess 0.2: 0.3 × 0.9 = 0.27 over 0.27 + 0.7 × 0.2 = 0.41, about
            // 0.659. A prior of 0.1 would give 0.09 / 0.27 = 0.333, so the two cannot be confused.
            EXPECT_NEAR(json::parse(answer.body).value("progression", 0.0), 0.27 / 0.41, 1e-9);
        }
        // One started differently refuses, naming what differs; the same values are accepted.
        auto err = scratch.path() / "err";
        // Gives two options of which only the prior differs from what is stored; the slip equals
        // the stored 0.1 and must stay out of the message.
        int status = run_command("timeout 30 " + std::string(PRACTICE_BIN) + certificate_args() + " " + storage[0] + " "
                                 + storage[1] + " --bkt-prior 0.1 --bkt-slip 0.1 >/dev/null 2>" + err.string());
        EXPECT_EQ(status, 1);
        EXPECT_NE(read_file(err).find("--bkt-prior 0.1 here, 0.3 in the database"), std::string::npos)
            << read_file(err);
        EXPECT_EQ(read_file(err).find("--bkt-slip"), std::string::npos) << read_file(err);
        // Also shows that the refused start left the stored prior at 0.3.
        EXPECT_TRUE(PracticeService(with({"--bkt-prior", "0.3"})).ready());
    }
}

}  // namespace
