// What an operator relies on: refusals at start, honest answers while the database is away, the admin
// listener, configuration from the environment and the access log.
#include "pg_cluster.hpp"
#include "practice_process.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace practice_test;
using nlohmann::json;

namespace {

enum class Backend { sqlite, postgres };

// Runs one statement on the service's database behind its back; the first column of the first row, if any.
std::string database_scalar(Backend backend, const std::string& where, const std::string& sql) {
    std::string value;
    if (backend == Backend::postgres) {
        PGconn* conn = PQconnectdb(where.c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        EXPECT_TRUE(PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK)
            << PQerrorMessage(conn);
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
        PQclear(result);
        PQfinish(conn);
        return value;
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((where + "/practice.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (sqlite3_step(statement) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

std::string certificate_args() {
    return " --cert " + (test_certs() / "server.pem").string() + " --key " + (test_certs() / "server-key.pem").string() +
           " --knowledge-port 0 --questions-port 0";
}

TEST(Schema, ABinaryRefusesADatabaseNewerThanItKnows) {
    for (Backend backend : {Backend::sqlite, Backend::postgres}) {
        SCOPED_TRACE(backend == Backend::sqlite ? "sqlite" : "postgres");
        TempDir scratch;
        std::string where =
            backend == Backend::postgres ? fresh_postgres_database() : (scratch.path() / "data").string();
        std::string storage = (backend == Backend::postgres ? " --database " : " --data-dir ") + where;
        { ASSERT_TRUE(PracticeService({backend == Backend::postgres ? "--database" : "--data-dir", where}).ready()); }

        // What a newer binary leaves behind after its migration.
        int known = std::stoi(database_scalar(backend, where, "SELECT MAX(version) FROM schema_version"));
        database_scalar(backend, where, "INSERT INTO schema_version (version) VALUES (" + std::to_string(known + 1) + ")");

        auto err = scratch.path() / "err";
        for (std::string command : {std::string(PRACTICE_BIN) + certificate_args(), std::string(PRACTICE_BIN) + " fit"}) {
            SCOPED_TRACE(command);
            int status = run_command("timeout 30 " + command + storage + " >/dev/null 2>" + err.string());
            EXPECT_EQ(status, 3);
            EXPECT_NE(read_file(err).find("the database's schema is version " + std::to_string(known + 1) +
                                          "; this brisvane-practice knows versions 1 to " + std::to_string(known)),
                      std::string::npos)
                << read_file(err);
        }
        // Left as it was: nothing migrated down or over.
        EXPECT_EQ(database_scalar(backend, where, "SELECT COUNT(*) FROM schema_version WHERE version > " +
                                                      std::to_string(known)),
                  "1");
    }
}

// Registers `username` and returns an access token for it.
std::string student_token(Https& knowledge, const std::string& username) {
    EXPECT_EQ(knowledge.send("POST", "/accounts/register",
                             json{{"first_name", "A"}, {"last_name", "B"}, {"username", username},
                                  {"password", "correct horse"}}.dump())
                  .status,
              201);
    auto login = knowledge.send("POST", "/accounts/login", json{{"username", username}, {"password", "correct horse"}}.dump());
    auto validated = knowledge.send("POST", "/accounts/validate", json{{"token", login.body}}.dump());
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

    int report(int port) {
        std::string skill = "s" + std::to_string(next++);
        auto answer = Https(port).send("PATCH", "/students/skills/" + skill + "/performance", R"({"correct":true})", token);
        ++statuses[answer.status];
        if (answer.status == 200) acknowledged.insert(skill);
        if (answer.status == 503 && answer.retry_after.empty()) retry_after_on_every_503 = false;
        return answer.status;
    }
};

TEST(Operations, ADatabaseRestartIsAnswered503AndNothingAcknowledgedIsLost) {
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
    auto all_at_once = [&](auto each) {
        std::vector<std::thread> threads;
        for (auto& reporter : reporters) threads.emplace_back([&] { each(reporter); });
        for (auto& thread : threads) thread.join();
    };

    // Every pooled connection in use, then a restart between requests: the first report on each dead connection
    // is run again on a fresh one and answered 200.
    all_at_once([&](Reporter& r) { EXPECT_EQ(r.report(service.knowledge_port()), 200); });
    cluster.stop();
    cluster.resume();
    all_at_once([&](Reporter& r) { EXPECT_EQ(r.report(service.knowledge_port()), 200); });

    // Reports all along while the database stops for a while and comes back.
    std::atomic<bool> done{false};
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cluster.stop();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cluster.resume();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        done = true;
    });
    all_at_once([&](Reporter& r) {
        while (!done) r.report(service.knowledge_port());
    });
    restart.join();

    std::map<int, int> statuses;
    for (auto& r : reporters) {
        for (auto [status, count] : r.statuses) statuses[status] += count;
        EXPECT_TRUE(r.retry_after_on_every_503) << r.name;
        // What the log holds for the student is exactly what was answered 200.
        PGconn* conn = PQconnectdb(url.c_str());
        std::string sql = "SELECT a.skill_name FROM answers a JOIN accounts u ON u.id = a.account_id "
                          "WHERE u.username = '" + r.name + "'";
        PGresult* rows = PQexec(conn, sql.c_str());
        std::set<std::string> logged;
        for (int row = 0; row < PQntuples(rows); ++row) logged.insert(PQgetvalue(rows, row, 0));
        PQclear(rows);
        PQfinish(conn);
        EXPECT_EQ(logged, r.acknowledged) << r.name;
    }
    std::string seen;
    for (auto [status, count] : statuses) seen += " " + std::to_string(status) + ":" + std::to_string(count);
    EXPECT_GT(statuses[503], 0) << seen;
    EXPECT_GT(statuses[200], 16) << seen;
    EXPECT_EQ(statuses[200] + statuses[503], [&] {
        int all = 0;
        for (auto [status, count] : statuses) all += count;
        return all;
    }()) << seen;
    std::printf("statuses during the restart:%s\n", seen.c_str());
}

}  // namespace
