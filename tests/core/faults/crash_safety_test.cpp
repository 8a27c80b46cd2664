// Crash safety of the token store: a process storing tokens in a loop is killed with SIGKILL at
// random moments, and each token file must then hold the old or the new token, never a torn,
// empty or missing one.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "auth/token_store.hpp"
#include "support/run_command.hpp"

extern char** environ;

namespace brisvane {
namespace {

/// 1000 kills, each at a random moment up to twice the time the loop takes to start and finish
/// its second pair of stores: they land before the first store, in every step of a store
/// (temporary file, write, fsync, rename) and between stores, many times over. The sanitizer
/// builds, where each start of the loop costs ten times as much, ask for fewer in
/// BRISVANE_KILL_RUNS: there the kills look for memory and thread faults, which need no rare moment.
int const kill_runs = [] {
    char const* wanted = std::getenv("BRISVANE_KILL_RUNS");
    return wanted ? std::atoi(wanted) : 1000;
}();
/// The loop takes some 40 s on two cores; past this something is stuck.
constexpr auto time_budget = std::chrono::minutes(5);

bool is_old_or_new(std::expected<std::string, std::string> const& token, std::string const& name)
{
    return token && (*token == name + "-old" || *token == name + "-new");
}

TEST(CrashSafety, AKilledStoreLeavesTheOldOrTheNewToken)
{
    testing::TempDir data;
    ASSERT_TRUE(auth::store_refresh_token(data.str(), "refresh-old"));
    ASSERT_TRUE(auth::store_access_token(data.str(), "access-old"));

    char const* churn = BRISVANE_TOKEN_STORE_CHURN;
    std::string dir = data.str();
    char* arguments[] = {const_cast<char*>(churn), dir.data(), nullptr};
    auto spawn = [&] {
        pid_t child = 0;
        EXPECT_EQ(::posix_spawn(&child, churn, nullptr, nullptr, arguments, environ), 0);
        return child;
    };
    auto stop = [](pid_t child) {
        ::kill(child, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFSIGNALED(status);
    };

    // How long the loop takes to start and store the new pair once (it stores the old pair first).
    auto const measuring = std::chrono::steady_clock::now();
    pid_t first = spawn();
    while (auth::read_access_token(dir).value_or("") != "access-new")
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    auto to_second_store = std::chrono::steady_clock::now() - measuring;
    ASSERT_TRUE(stop(first));

    std::random_device seed_source;
    auto seed = seed_source();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> life(
        0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(to_second_store).count());
    auto const started = std::chrono::steady_clock::now();
    int torn = 0;
    int changed = 0;
    std::string last_access = "access-new";

    for (int run = 0; run < kill_runs; ++run) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, time_budget) << "after " << run << " kills";
        pid_t child = spawn();
        std::this_thread::sleep_for(std::chrono::microseconds(life(random)));
        ASSERT_TRUE(stop(child)) << "the store loop ended by itself";

        auto access = auth::read_access_token(dir);
        auto refresh = auth::read_refresh_token(dir);
        bool access_ok = access && (*access == "access-old" || *access == "access-new");
        if (!access_ok || !is_old_or_new(refresh, "refresh")) {
            ++torn;
            ADD_FAILURE() << "run " << run << " (seed " << seed << "): jwt.txt "
                          << (access ? *access : "unreadable: " + access.error().description) << ", refresh.txt "
                          << (refresh ? *refresh : "unreadable: " + refresh.error());
            continue;
        }
        if (*access != last_access) ++changed;
        last_access = *access;
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d kills in %.1f s (up to %.1f ms into each run), jwt.txt changed between kills %d times, torn or "
                "empty files: %d\n",
                kill_runs, seconds, 2 * std::chrono::duration<double, std::milli>(to_second_store).count(), changed,
                torn);
    RecordProperty("kills", kill_runs);
    RecordProperty("torn", torn);
    EXPECT_EQ(torn, 0);
    // The kills must land mid-loop often, or they prove little about a store cut short. One in
    // twenty: an instrumented loop spends most of each run starting up (some 10% of the kills
    // change jwt.txt under TSan, 19% without a sanitizer).
    EXPECT_GT(changed, kill_runs / 20);
}

}  // namespace
}  // namespace brisvane
