// The stores' refresh tokens, on SQLite and on the test PostgreSQL cluster, with times of the test's choosing;
// the sign-in throttle's shared table in PostgreSQL.
#include "pg_cluster.hpp"
#include "practice_process.hpp"
#include "service/signin_throttle.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace practice_test;
using namespace practice;
using namespace std::chrono_literals;

namespace {

enum class Backend { sqlite, postgres };

class RefreshTokenStore : public ::testing::TestWithParam<Backend> {
protected:
    std::unique_ptr<Store> open()
    {
        auto store = GetParam() == Backend::postgres ? open_postgres_store(fresh_postgres_database())
                                                     : open_sqlite_store(m_data.path() / "data");
        EXPECT_TRUE(store) << store.error().message;
        return store ? std::move(*store) : nullptr;
    }

    TempDir m_data;
};

TEST_P(RefreshTokenStore, TokensExpireAreDeletedAndEachAccountKeepsItsNewest)
{
    auto store = open();
    ASSERT_TRUE(store);
    auto ada = store->create_account({"Ada", "L", "ada", "hash"});
    auto bob = store->create_account({"Bob", "M", "bob", "hash"});
    ASSERT_TRUE(ada && bob);
    auto owner = [&](std::string const& token, std::int64_t now) {
        auto found = store->refresh_token_owner(token, now);
        EXPECT_TRUE(found) << found.error().message;
        return found ? *found : std::nullopt;
    };
    constexpr std::size_t keep = 3;

    ASSERT_TRUE(store->save_refresh_token("bob-1", *bob, 1000, 2000, keep));
    ASSERT_TRUE(store->save_refresh_token("ada-1", *ada, 1000, 5000, keep));
    EXPECT_EQ(owner("bob-1", 1999), *bob);
    EXPECT_EQ(owner("bob-1", 2000), std::nullopt);
    // Any sign-in after bob-1's expiry deletes it: asked about a time it was valid, it is gone.
    ASSERT_TRUE(store->save_refresh_token("ada-2", *ada, 2000, 6000, keep));
    EXPECT_EQ(owner("bob-1", 1500), std::nullopt);

    // Ada's fourth live token retires her oldest, and only hers; issued within one second, order still holds.
    ASSERT_TRUE(store->save_refresh_token("bob-2", *bob, 2000, 6000, keep));
    ASSERT_TRUE(store->save_refresh_token("ada-3", *ada, 2000, 6000, keep));
    ASSERT_TRUE(store->save_refresh_token("ada-4", *ada, 2000, 6000, keep));
    EXPECT_EQ(owner("ada-1", 2000), std::nullopt);
    for (char const* live : {"ada-2", "ada-3", "ada-4"})
        EXPECT_EQ(owner(live, 2000), *ada) << live;
    EXPECT_EQ(owner("bob-2", 2000), *bob);
    ASSERT_TRUE(store->save_refresh_token("ada-5", *ada, 2000, 6000, keep));
    EXPECT_EQ(owner("ada-2", 2000), std::nullopt);
    EXPECT_EQ(owner("ada-5", 2000), *ada);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RefreshTokenStore, ::testing::Values(Backend::sqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, RefreshTokenStore, ::testing::Values(Backend::postgres));

std::int64_t count_rows(std::string const& url, std::string const& sql)
{
    PGconn* conn = PQconnectdb(url.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    std::int64_t count = PQresultStatus(result) == PGRES_TUPLES_OK ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(conn);
    return count;
}

TEST(PostgresSharing, TheSharedThrottleTableStaysBoundedAndKeepsItsGuessers)
{
    std::string url = fresh_postgres_database();
    auto store = open_postgres_store(url);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->keeps_throttle());
    // A small table, and waits long enough that no guesser's runs out while the test goes on.
    SigninThrottle throttle(**store, {.first_delay = 3600s, .max_delay = 3600s, .max_entries = 64});
    auto admitted = [&](std::string const& address, std::string const& name) {
        auto decision = throttle.begin_attempt(address, name);
        EXPECT_TRUE(decision) << decision.error().message;
        return decision && *decision;
    };
    auto rows = [&](char const* table) { return count_rows(url, std::string("SELECT count(*) FROM ") + table); };

    // A guessing loop against one name, an address that sprayed its whole bucket, then a flood of typos from
    // 500 addresses, each let in.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(admitted("192.0.2.1", "ada"));
    for (int name = 0; name < 32; ++name)
        ASSERT_TRUE(admitted("192.0.2.2", std::to_string(name)));
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(
            admitted("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "user" + std::to_string(i)));
    // One process trims as it goes: neither table outgrows its bound, and the guessers are still held back.
    EXPECT_LE(rows("throttle_pairs"), 64);
    EXPECT_LE(rows("throttle_addresses"), 64);
    EXPECT_FALSE(admitted("192.0.2.1", "ada"));
    EXPECT_FALSE(admitted("192.0.2.2", "another"));
    // Refused attempts leave no entry for their name, and the keys are digests, never the name or address.
    EXPECT_EQ(count_rows(url, "SELECT count(*) FROM throttle_pairs WHERE last_seen = 0 OR octet_length(key) <> 16"), 0);
    ASSERT_TRUE(admitted("198.51.100.7", "ada"));
    ASSERT_TRUE(throttle.succeeded("198.51.100.7", "ada"));

    // Entries past their time (here a second) go at the next trim, however much room is left.
    std::string quick_url = fresh_postgres_database();
    auto quick_store = open_postgres_store(quick_url);
    ASSERT_TRUE(quick_store) << quick_store.error().message;
    SigninThrottle quick(**quick_store, {.forget_after = 1s, .address_leak = 1s, .max_entries = 64});
    auto typo = [&](int i) {
        auto decision = quick.begin_attempt("198.51.100." + std::to_string(i), "name" + std::to_string(i));
        ASSERT_TRUE(decision && *decision) << i;
    };
    for (int i = 0; i < 8; ++i)
        typo(i);
    std::this_thread::sleep_for(1100ms);
    for (int i = 8; i < 16; ++i)
        typo(i);
    EXPECT_EQ(count_rows(quick_url, "SELECT count(*) FROM throttle_pairs"), 8);
    EXPECT_EQ(count_rows(quick_url, "SELECT count(*) FROM throttle_addresses"), 8);

    // What the shared table adds to a wrong sign-in: its two steps (begin, then the wrong answer).
    SigninThrottle usual(**quick_store, {});
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        std::string address = "203.0.113." + std::to_string(i);
        ASSERT_TRUE(usual.begin_attempt(address, "someone"));
        ASSERT_TRUE(usual.failed(address, "someone"));
    }
    std::printf("shared throttle: %.2f ms for a wrong sign-in's two steps\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / 200);
}

}  // namespace
