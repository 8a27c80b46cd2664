// Starts the cluster with pg-cluster.sh in a directory the postgres user can own, and makes databases in it.
#include "pg_cluster.hpp"

#include <libpq-fe.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace practice_test {

PostgresCluster::PostgresCluster()
{
    std::string command = std::string(PRACTICE_PG_CLUSTER) + " start " + m_dir.path().string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run pg-cluster.sh");
    std::array<char, 512> line{};
    if (std::fgets(line.data(), line.size(), pipe)) m_admin_url = line.data();
    int status = ::pclose(pipe);
    while (!m_admin_url.empty() && (m_admin_url.back() == '\n' || m_admin_url.back() == '\r'))
        m_admin_url.pop_back();
    if (status != 0 || m_admin_url.empty()) throw std::runtime_error("the PostgreSQL test cluster did not start");
    m_running = true;
}

PostgresCluster::~PostgresCluster()
{
    if (m_running) stop();
}

void PostgresCluster::stop()
{
    run_command(std::string(PRACTICE_PG_CLUSTER) + " stop " + m_dir.path().string());
    m_running = false;
}

void PostgresCluster::resume()
{
    if (run_command(std::string(PRACTICE_PG_CLUSTER) + " resume " + m_dir.path().string()) != 0)
        throw std::runtime_error("the PostgreSQL test cluster did not start again");
    m_running = true;
}

std::string PostgresCluster::new_database()
{
    std::string name = "practice_" + std::to_string(++m_databases);
    PGconn* conn = PQconnectdb(m_admin_url.c_str());
    // The name is made here from a counter, never from input, so it can stand in the statement.
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + error);
    return m_admin_url.substr(0, m_admin_url.rfind('/') + 1) + name;
}

std::string fresh_postgres_database()
{
    static PostgresCluster cluster;
    return cluster.new_database();
}

}  // namespace practice_test
