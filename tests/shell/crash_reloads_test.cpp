// The reload budget after the page's web process ends abnormally.
#include <gtest/gtest.h>

#include <vector>

#include "shell/crash_reloads.hpp"

namespace brisvane::shell {
namespace {

using std::chrono::seconds;
using Verdict = CrashReloads::Verdict;

/// The verdicts for abnormal ends at these offsets (in seconds) from one start.
std::vector<Verdict> verdicts_at(std::vector<int> const& offsets)
{
    CrashReloads reloads;
    auto const start = CrashReloads::Clock::time_point{} + seconds{1000};
    std::vector<Verdict> verdicts;
    for (int offset : offsets)
        verdicts.push_back(reloads.on_abnormal_end(start + seconds{offset}));
    return verdicts;
}

TEST(CrashReloads, ReloadsThreeTimesWithinAMinuteThenGivesUp)
{
    constexpr auto R = Verdict::reload;
    constexpr auto G = Verdict::give_up;
    EXPECT_EQ(verdicts_at({0, 1, 2, 3}), (std::vector{R, R, R, G}));
    // The fourth end comes just inside, or just outside, a minute after the first reload.
    EXPECT_EQ(verdicts_at({0, 30, 40, 59}), (std::vector{R, R, R, G}));
    EXPECT_EQ(verdicts_at({0, 30, 40, 60}), (std::vector{R, R, R, R}));
    // Crashes spread out over time never exhaust the budget.
    EXPECT_EQ(verdicts_at({0, 25, 50, 75, 100, 125, 150}), (std::vector{R, R, R, R, R, R, R}));
    // The window slides: three ends close together are fine again a minute after the first.
    EXPECT_EQ(verdicts_at({0, 10, 20, 70, 75, 79}), (std::vector{R, R, R, R, R, G}));
}

}  // namespace
}  // namespace brisvane::shell
