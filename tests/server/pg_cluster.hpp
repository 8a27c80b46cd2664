// A throwaway PostgreSQL cluster shared by the tests of one test program, started on first use.
#pragma once

#include <string>

namespace practice_test {

/// The URL of a new, empty database in the test cluster (started on first call, stopped at exit).
std::string fresh_postgres_database();

}  // namespace practice_test
