// A throwaway PostgreSQL cluster shared by the tests of one test program, started on first use.
#pragma once

#include "practice_process.hpp"

#include <atomic>
#include <string>

namespace practice_test {

/// The URL of a new, empty database in the test cluster (started on first call, stopped at exit).
std::string fresh_postgres_database();

/// A cluster of the test's own, for tests that stop and restart the database under the service.
class PostgresCluster {
public:
    PostgresCluster();  // throws when it does not start
    ~PostgresCluster();
    PostgresCluster(PostgresCluster const&) = delete;
    PostgresCluster& operator=(PostgresCluster const&) = delete;

    /// A new, empty database in it.
    std::string new_database();
    /// Stops the server (fast shutdown: sessions are ended) and starts it again on the same port.
    void stop();
    void resume();

private:
    TempDir m_dir{"practice-pg"};
    std::string m_admin_url;
    bool m_running = false;
    std::atomic<int> m_databases{0};
};

}  // namespace practice_test
