// brisvane-cli as a user runs it: exit codes, what goes to stdout and stderr, and --help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "brisvane/identity.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string slurp(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs brisvane-cli with `arguments` and the given service URLs in its environment.
Outcome run_cli(std::vector<std::string> const& arguments, std::string const& knowledge_url,
                std::string const& questions_url)
{
    testing::TempDir capture;
    auto out_path = capture.path() / "out";
    auto err_path = capture.path() / "err";
    std::vector<char*> argv{const_cast<char*>(BRISVANE_CLI_PATH)};
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("BRISVANE_KNOWLEDGE_URL", knowledge_url.c_str(), 1);
        ::setenv("BRISVANE_QUESTIONS_URL", questions_url.c_str(), 1);
        ::setenv("SSL_CERT_FILE", testing::test_certificates().ca_file.c_str(), 1);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_path), slurp(err_path)};
}

class Cli : public ::testing::Test {
protected:
    testing::TestPeer peer;
    testing::TempDir data;
    std::string dir_args = nlohmann::json{{"app_data_dir", data.str()}}.dump();

    Outcome run(std::vector<std::string> const& arguments) { return run_cli(arguments, peer.base_url(), peer.base_url()); }
};

TEST_F(Cli, PrintsTheResultOnSuccess)
{
    std::ofstream(data.path() / "jwt.txt") << testing::unexpired_token();
    peer.answer_always({200, R"([ "fractions" , "Linear equations" ])"});
    auto outcome = run({"handle_fetch_topics", dir_args});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "[\"fractions\",\"Linear equations\"]\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(Cli, RejectionsGoToStderrWithExitOne)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    std::vector<Case> const cases{
        {{"no_such_command", "{}"}, "command no_such_command not found\n"},
        {{"handle_sign_out"}, "invalid args `app_data_dir` for command `handle_sign_out`: missing required key\n"},
        {{"handle_update_progression", R"({"app_data_dir":"/x","skill":"s","correct":"true"})"},
         "invalid args `correct` for command `handle_update_progression`: expected a boolean, found a string\n"},
        {{"handle_sign_up", R"({"first_name":"a","last_name":"b","username":"c","password":"d"})"},
         "Post error: Failed to create account error code: 409 Conflict\n"},
    };
    peer.answer_always({409, ""});
    for (auto const& c : cases) {
        auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.exit_code, 1) << c.arguments[0];
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, "");
    }
}

TEST_F(Cli, UsageErrorsExitTwo)
{
    for (auto const& arguments : std::vector<std::vector<std::string>>{
             {}, {"handle_sign_out", "[1]"}, {"handle_sign_out", "{oops"}, {"handle_sign_out", "{}", "{}"}}) {
        auto outcome = run(arguments);
        EXPECT_EQ(outcome.exit_code, 2) << (arguments.empty() ? "" : arguments.back());
        EXPECT_NE(outcome.err.find("usage: brisvane-cli"), std::string::npos);
    }
    auto bad_settings = run_cli({"handle_sign_out", dir_args}, "http://example.test", peer.base_url());
    EXPECT_EQ(bad_settings.exit_code, 2);
    EXPECT_NE(bad_settings.err.find("BRISVANE_KNOWLEDGE_URL"), std::string::npos) << bad_settings.err;
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(Cli, HelpListsEveryCommandWithItsKeys)
{
    auto outcome = run({"--help"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_NE(outcome.out.find("handle_update_progression app_data_dir skill correct\n"), std::string::npos)
        << outcome.out;
    for (auto const& command : command_table())
        EXPECT_NE(outcome.out.find("  " + std::string(command.name) + " "), std::string::npos) << command.name;

    auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "brisvane-cli " + std::string(identity::version) + "\n");
}

}  // namespace
}  // namespace brisvane
