// What an operator relies on: refusals at start, honest answers while the database is away, the admin
// listener, configuration from the environment and the access log.
#include "pg_cluster.hpp"
#include "practice_process.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <string>

using namespace practice_test;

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

}  // namespace
