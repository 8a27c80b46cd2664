// Where the page's app-data directory lies for the XDG settings a user may have.
#include <gtest/gtest.h>

#include <vector>

#include "shell/app_data_dir.hpp"

namespace brisvane::shell {
namespace {

// Both settings are passed as plain arguments, so the cases never depend on the process
// environment. An empty or relative first value falls back to .local/share under the home folder,
// and a trailing slash on either base must not double the separator.
TEST(AppDataDir, FollowsTheXdgDataHomeWithTheHomeFolderAsDefault)
{
    struct Case {
        char const* xdg_data_home;
        char const* home;
        char const* expected;
    };
    for (auto [xdg, home, expected] : std::vector<Case>{
             {"", "/home/ada", "/home/ada/.local/share/com.brisvane.app"},
             {"", "/home/ada/", "/home/ada/.local/share/com.brisvane.app"},
             {"/data/ada", "/home/ada", "/data/ada/com.brisvane.app"},
             {"/data/ada/", "/home/ada", "/data/ada/com.brisvane.app"},
             {"relative/dir", "/home/ada", "/home/ada/.local/share/com.brisvane.app"},  // ignored
             {"", "/", "/.local/share/com.brisvane.app"},
             {"/", "/home/ada", "/com.brisvane.app"},
         }) {
        auto dir = resolve_app_data_dir(xdg, home);
        // Ends the test on an error result, because the next line dereferences it; the error text
        // is only read when the check fails.
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, expected) << "XDG_DATA_HOME=" << xdg << " HOME=" << home;
    }
}

TEST(AppDataDir, NeedsSomeAbsoluteBase)
{
    EXPECT_FALSE(resolve_app_data_dir("", ""));
    // A relative home folder is refused like an empty one, so no result can depend on the working
    // directory.
    EXPECT_FALSE(resolve_app_data_dir("", "relative"));
}

}  // namespace
}  // namespace brisvane::shell
