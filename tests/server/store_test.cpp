// The stores' refresh tokens, on SQLite and on the test PostgreSQL cluster, with times of the test's choosing.
#include "pg_cluster.hpp"
#include "practice_process.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

using namespace practice_test;
using namespace practice;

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

}  // namespace
