// The road of a bridge call: shell facilities behind the permission table, everything else
// offered to the command handler, and the shell's own answer when the handler declines.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/command_router.hpp"

namespace brisvane::shell {
namespace {

struct Router : ::testing::Test {
    std::vector<std::string> dispatched;
    std::vector<std::string> opened;
    CommandHandler handler = [this](std::string_view name, nlohmann::json, Reply reply) {
        dispatched.emplace_back(name);
        if (name != "check_sign_in_status") return Dispatch::not_handled;
        reply(std::string{"true"});
        return Dispatch::handled;
    };
    Facilities facilities{
        .app_data_dir =
            [] { return std::expected<std::string, std::string>{"/home/ada/.local/share/com.brisvane.app"}; },
        .open_address = [this](std::string const& address) -> std::expected<void, std::string> {
            opened.push_back(address);
            return {};
        }};

    /// Routes one call and returns its single answer.
    CommandResult call(std::string_view name, nlohmann::json arguments = nlohmann::json::object(),
                       Caller caller = {"main", app_origin})
    {
        std::optional<CommandResult> answer;
        int answers = 0;
        route_call(caller, name, std::move(arguments), handler, facilities, [&](CommandResult result) {
            answer = std::move(result);
            ++answers;
        });
        EXPECT_EQ(answers, 1) << name;
        return answer.value_or(std::unexpected(std::string{"no answer"}));
    }
};

TEST_F(Router, AnswersTheAppDataDirectoryAsAJsonString)
{
    EXPECT_EQ(call("shell:path.app_data_dir"), "\"/home/ada/.local/share/com.brisvane.app\"");
    EXPECT_TRUE(dispatched.empty());
}

TEST_F(Router, RefusesFacilitiesOutsideTheGrantsWithoutReachingTheCore)
{
    for (auto name : {"shell:window.close", "shell:fs.read_file", "shell:"}) {
        auto refused = call(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_NE(refused.error().find("not allowed"), std::string::npos) << refused.error();
    }
    // Granted by the table but not offered by this shell: still refused, in the shell's words.
    EXPECT_FALSE(call("shell:app.version"));
    EXPECT_TRUE(dispatched.empty());
}

TEST_F(Router, OpensOnlyInScopeAddressesGivenAsAString)
{
    EXPECT_EQ(call("shell:opener.open", {{"address", "https://example.com/"}}), "null");
    EXPECT_FALSE(call("shell:opener.open", {{"address", "file:///etc/passwd"}}));
    EXPECT_FALSE(call("shell:opener.open", {{"address", 42}}));
    EXPECT_FALSE(call("shell:opener.open", nlohmann::json::array()));
    EXPECT_FALSE(call("shell:opener.open"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(Router, OffersCommandsToTheHandlerAndAnswersForItWhenItDeclines)
{
    EXPECT_EQ(call("check_sign_in_status", {{"app_data_dir", "/tmp"}}), "true");
    auto missing = call("Check_sign_in_status");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), command_not_found_text("Check_sign_in_status"));
    EXPECT_EQ(dispatched, (std::vector<std::string>{"check_sign_in_status", "Check_sign_in_status"}));
}

TEST_F(Router, RefusesEverythingFromAnotherOrigin)
{
    Caller const stranger{"main", "https://example.com"};
    EXPECT_FALSE(call("check_sign_in_status", {{"app_data_dir", "/tmp"}}, stranger));
    EXPECT_FALSE(call("shell:path.app_data_dir", {}, stranger));
    EXPECT_TRUE(dispatched.empty());
}

}  // namespace
}  // namespace brisvane::shell
