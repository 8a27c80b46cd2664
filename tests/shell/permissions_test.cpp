// The permission table by window and origin, the opener's scope, the app-origin check and which
// builds offer the developer tools.
#include <gtest/gtest.h>

#include <vector>

#include "shell/app_config.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"

namespace brisvane::shell {
namespace {

TEST(Permissions, GrantOnlyTheDefaultSetsToTheMainWindowOnTheAppOrigin)
{
    Caller const main_page{"main", app_origin};
    struct Case {
        char const* operation;
        bool allowed;
    };
    for (auto [operation, allowed] : std::vector<Case>{
             {"path.app_data_dir", true},
             {"path.join", true},
             {"app.version", true},
             {"event.listen", true},
             {"window.title", true},
             {"window.toggle_maximize", true},
             {"webview.toggle_devtools", true},
             {"opener.open", true},
             {"opener.reveal_item_in_dir", true},
             {"window.close", false},
             {"window.create", false},
             {"window.set_size", false},
             {"window.set_position", false},
             {"fs.read_file", false},
             {"fs.write_file", false},
             {"pathological", false},  // "path.*" grants the path facility, not a prefix
             {"", false},
         }) {
        EXPECT_EQ(check_facility_permission(main_page, operation).has_value(), allowed) << operation;
    }
}

TEST(Permissions, RefuseOtherWindowsAndOtherOriginsWithTheShellsOwnSentence)
{
    for (Caller const caller : {Caller{"settings", app_origin}, Caller{"main", "https://localhost"},
                                Caller{"main", "brisvane://localhost.evil"}, Caller{"main", "null"}}) {
        auto refused = check_facility_permission(caller, "path.app_data_dir");
        ASSERT_FALSE(refused) << caller.window_label << " " << caller.origin;
        EXPECT_NE(refused.error().find("path.app_data_dir"), std::string::npos);
        EXPECT_TRUE(refused.error().ends_with(".")) << refused.error();
    }
}

TEST(OpenerScope, AllowsMailTelephoneAndWebAddressesOnly)
{
    struct Case {
        char const* address;
        bool in_scope;
    };
    for (auto [address, in_scope] : std::vector<Case>{
             {"https://example.com/", true},
             {"http://example.com", true},
             {"HTTPS://EXAMPLE.COM", true},
             {"mailto:someone@example.com", true},
             {"tel:+441234567890", true},
             {"file:///etc/passwd", false},
             {"javascript:alert(1)", false},
             {"brisvane://localhost/", false},
             {"ftp://example.com", false},
             {"https:example.com", false},
             {"http://", false},
             {"mailto:", false},
             {" https://example.com", false},
             {"", false},
         }) {
        EXPECT_EQ(in_opener_scope(address), in_scope) << address;
    }
}

TEST(AppOrigin, MatchesSchemeHostAndPortExactly)
{
    struct Case {
        char const* address;
        bool ours;
    };
    for (auto [address, ours] : std::vector<Case>{
             {"brisvane://localhost/", true},
             {"brisvane://localhost", true},
             {"brisvane://localhost/#/learn", true},
             {"brisvane://localhost?x=1", true},
             {"brisvane://localhost.evil/", false},
             {"brisvane://localhost:8080/", false},
             {"brisvane://localhost@evil/", false},
             {"brisvane://other/", false},
             {"https://localhost/", false},
             {"about:blank", false},
         }) {
        EXPECT_EQ(is_app_origin_address(address), ours) << address;
    }
}

// The inspector would show a question's expected answer before it is typed: only a debug build and
// a run driven by the tests offer it, and never when the window's configuration switches it off.
TEST(DeveloperTools, OfferedOnlyToDebugBuildsAndAutomation)
{
    WindowConfig switched_off = main_window;
    switched_off.developer_tools = false;
    struct Case {
        WindowConfig window;
        BuildKind build;
        Automation automation;
        bool offered;
    };
    for (auto [window, build, automation, offered] : std::vector<Case>{
             {main_window, BuildKind::release, Automation::off, false},
             {main_window, BuildKind::release, Automation::allowed, true},
             {main_window, BuildKind::debug, Automation::off, true},
             {switched_off, BuildKind::debug, Automation::allowed, false},
         }) {
        EXPECT_EQ(offers_developer_tools(window, build, automation), offered)
            << (build == BuildKind::debug ? "debug" : "release")
            << (automation == Automation::allowed ? " with automation" : "");
    }
}

}  // namespace
}  // namespace brisvane::shell
