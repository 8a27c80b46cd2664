// brisvane-cli as a user runs it: exit codes, what goes to stdout and stderr, and --help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "brisvane/identity.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

// Starts the built command-line program as a child process for each check and compares its exit
// code, standard output and standard error with what a user should see. run_cli does the work: it
// prepares arguments, environment and files, forks, waits, then reads the captured output back
// into an Outcome, whose exit_code stays -1 when the child did not exit by itself. The Cli fixture
// supplies a test peer standing for both services and a data directory. A test sets the peer's
// answer and token files first, then runs the program, then looks at the Outcome, the recorded
// requests or the directory.
struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string and no error. That is why Outcome::out is
// empty when run_cli sends the output to a named file and never creates its own capture file.
std::string slurp(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// What brisvane-cli gets as standard input: the test's own, these bytes, none at all (closed),
/// or a terminal.
struct Input {
    enum class Kind { inherited, bytes, closed, terminal } kind = Kind::inherited;
    std::string bytes;
};

/// Runs brisvane-cli with `arguments` and the given service URLs in its environment, its standard
/// output captured (or sent to the file `output` names). Everything the child needs is made before
/// the fork: the test's peer runs threads, and a child of a threaded process may only make
/// async-signal-safe calls (an allocation there can wait forever on a lock another thread held at
/// the fork).
Outcome run_cli(std::vector<std::string> const& arguments, std::string const& knowledge_url,
                std::string const& questions_url, Input const& input = {}, char const* output = nullptr)
{
    testing::TempDir capture;
    auto out_path = capture.path() / "out";
    auto err_path = capture.path() / "err";
    auto in_path = capture.path() / "in";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the child's input is opened. The file is written for every kind but opened only for
    // Kind::bytes.
    std::ofstream(in_path, std::ios::binary) << input.bytes;
    int terminal = -1;
    if (input.kind == Input::Kind::terminal) {
        // This is the controlling side of a pseudo-terminal; the child gets the other side, found
        // by ptsname below, which can be opened only after grantpt and unlockpt. O_NOCTTY keeps it
        // from becoming the test process's own controlling terminal.
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal, 0);
        EXPECT_EQ(::grantpt(terminal), 0);
        EXPECT_EQ(::unlockpt(terminal), 0);
    }
    // The pointers borrow the strings in `arguments`, which outlive the fork. The casts are there
    // because execve takes pointers to non-const characters.
    std::vector<char*> argv{const_cast<char*>(BRISVANE_CLI_PATH)};
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> settings{"BRISVANE_KNOWLEDGE_URL=" + knowledge_url,
                                      "BRISVANE_QUESTIONS_URL=" + questions_url,
                                      "SSL_CERT_FILE=" + testing::test_certificates().ca_file.string()};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view const text{*entry};
        // The compared prefix includes the equals sign: for SSL_CERT_FILE it is 14 characters
        // long, so a variable named SSL_CERT_FILE_OLD is kept. An inherited entry with the same
        // name must go, or the child would see the name twice and might read the wrong value.
        bool const replaced = std::ranges::any_of(settings, [&](std::string const& setting) {
            return text.starts_with(setting.substr(0, setting.find('=') + 1));
        });
        if (!replaced) environment.emplace_back(text);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    // Pointers are taken only now that `environment` has its final size. Adding another string
    // later could move the others and leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A named output is opened without O_CREAT, so it must already exist, as a device does.
    // O_CLOEXEC closes these descriptors at the exec, while the copies dup2 makes on 1 and 2 do
    // not carry the flag and stay open.
    int const out = output ? ::open(output, O_WRONLY | O_CLOEXEC)
                           : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = -1;
    if (input.kind == Input::Kind::bytes) in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.kind == Input::Kind::terminal) in = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(out, 0);
    EXPECT_GE(err, 0);

    // In the child, _exit ends a failed execve without running exit handlers or flushing stdio
    // buffers copied from the test process. Its 127 then shows up as the exit code.
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Kinds bytes and terminal have a descriptor to put on 0, and closed removes 0. For
        // inherited neither branch runs and the test's own input stays in place.
        if (in >= 0)
            ::dup2(in, 0);
        else if (input.kind == Input::Kind::closed)
            ::close(0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    for (int fd : {out, err, in})
        if (fd >= 0) ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The controlling side is closed only after the child has ended, since closing it earlier
    // would hang up the terminal the child is examining.
    if (terminal >= 0) ::close(terminal);
    // A child killed by a signal gives -1, which no real exit code (0 to 255) can equal. The files
    // are read after waitpid, when the child can write no more.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_path), slurp(err_path)};
}

class Cli : public ::testing::Test {
protected:
    testing::TestPeer peer;
    testing::TempDir data;
    // Initialised from `data`, so it must stay declared after it. Going through dump escapes the
    // path for JSON.
    std::string dir_args = nlohmann::json{{"app_data_dir", data.str()}}.dump();

    Outcome run(std::vector<std::string> const& arguments, Input const& input = {}, char const* output = nullptr)
    {
        return run_cli(arguments, peer.base_url(), peer.base_url(), input, output);
    }
};

// The stored token is unexpired, so the fixed answer serves the topics request and no renewal is
// needed. The peer's list has stray spaces and the expected output has none, which shows that the
// result is written afresh and not copied from the answer.
TEST_F(Cli, PrintsTheResultOnSuccess)
{
    std::ofstream(data.path() / "jwt.txt") << testing::unexpired_token();
    peer.answer_always({200, R"([ "fractions" , "Linear equations" ])"});
    auto outcome = run({"handle_fetch_topics", dir_args});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "[\"fractions\",\"Linear equations\"]\n");
    EXPECT_EQ(outcome.err, "");
}

// Each write to /dev/full fails with a no-space error, so the command itself succeeds and only the
// output step can turn the exit code to 1.
TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure)
{
    std::ofstream(data.path() / "jwt.txt") << testing::unexpired_token();
    // A short result, written only at the end, and one longer than the output buffer, part of
    // which is written on the way.
    nlohmann::json many = nlohmann::json::array();
    // The dumped list comes to 24891 bytes, against 13 for the one-topic list.
    for (int i = 0; i < 2000; ++i)
        many.push_back("topic " + std::to_string(i));
    for (auto const& topics : {nlohmann::json::array({"fractions"}), many}) {
        peer.answer_always({200, topics.dump()});
        auto outcome = run({"handle_fetch_topics", dir_args}, {}, "/dev/full");
        EXPECT_EQ(outcome.exit_code, 1) << topics.size();
        EXPECT_TRUE(outcome.err.starts_with("brisvane-cli: the result could not be written")) << outcome.err;
    }
}

TEST_F(Cli, RejectionsGoToStderrWithExitOne)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // Each case fails at a different stage: unknown name, no JSON argument at all (reported as a
    // missing key), wrong type, and a refusal by the service. Only the last needs the 409 set
    // below. The texts are compared whole, so a program-name prefix or usage text would fail the
    // test.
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

// Covers no command, arguments that are not an object, broken JSON and one argument too many.
// These exit with 2 and show the usage line, where a rejected command exits with 1.
TEST_F(Cli, UsageErrorsExitTwo)
{
    for (auto const& arguments : std::vector<std::vector<std::string>>{{},
                                                                       {"handle_sign_out", "[1]"},
                                                                       {"handle_sign_out", "{oops"},
                                                                       {"handle_sign_out", "{}", "{}"}}) {
        auto outcome = run(arguments);
        EXPECT_EQ(outcome.exit_code, 2) << (arguments.empty() ? "" : arguments.back());
        EXPECT_NE(outcome.err.find("usage: brisvane-cli"), std::string::npos);
    }
    // Calls run_cli directly because the fixture's run passes the peer's URL for both services.
    // The arguments are good here, so the exit code comes from the settings, and the message must
    // name the variable concerned.
    auto bad_settings = run_cli({"handle_sign_out", dir_args}, "http://example.test", peer.base_url());
    EXPECT_EQ(bad_settings.exit_code, 2);
    EXPECT_NE(bad_settings.err.find("BRISVANE_KNOWLEDGE_URL"), std::string::npos) << bad_settings.err;
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(Cli, ReadsTheArgumentsFromStandardInputForADash)
{
    // The password travels on standard input only: it reaches the service, never the argument list.
    peer.answer([](testing::Recorded const& request) {
        // Sign-in makes two requests: the login answers with the refresh token as plain text, and
        // the exchange that follows gets the JSON answer below.
        if (request.target == "/accounts/login") return testing::Answer{200, "refresh-token", "text/plain"};
        return testing::Answer{200,
                               R"({"jwt_token":")" + testing::unexpired_token() + R"(","user_id":"1","valid":true})"};
    });
    auto credentials = nlohmann::json{{"app_data_dir", data.str()}, {"username", "ada"}, {"password", "s3cret pass"}};
    // The newline after the object is accepted, so a file ending in a line break works as input.
    auto outcome = run({"signin", "-"}, {Input::Kind::bytes, credentials.dump() + "\n"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "null\n");
    auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    // Compared as raw text, so the order of the members counts too.
    EXPECT_EQ(requests.front().body, R"({"username":"ada","password":"s3cret pass"})");
    EXPECT_TRUE(std::filesystem::exists(data.path() / "refresh.txt"));
}

TEST_F(Cli, RefusesOddStandardInputAsAUsageError)
{
    using Kind = Input::Kind;
    // By itself this is a complete argument object for handle_sign_out, so the cases built on it
    // are refused for the form of the input and not for a missing key.
    std::string const object = R"({"app_data_dir":")" + data.str() + R"("})";
    struct Case {
        char const* name;
        Input input;
        std::string message;
    };
    std::string const not_an_object = "the arguments on standard input must be one JSON object";
    // The NUL cases are joined from std::string pieces because a plain C string would end at the
    // first NUL. In the invalid UTF-8 case C3 opens a two-byte sequence, but 28 is not a
    // continuation byte (80 to BF).
    std::vector<Case> const cases{
        {"empty", {Kind::bytes, ""}, "standard input is empty: expected one JSON object of arguments"},
        {"a NUL byte after the object", {Kind::bytes, object + std::string(1, '\0')}, not_an_object},
        {"a NUL byte in a string", {Kind::bytes, std::string(R"({"app_data_dir":"a)") + '\0' + "b\"}"}, not_an_object},
        {"invalid UTF-8 in a string", {Kind::bytes, "{\"app_data_dir\":\"\xC3\x28\"}"}, not_an_object},
        {"an array", {Kind::bytes, "[1]"}, not_an_object},
        // Valid JSON, only too long: the cap alone refuses it.
        {"past 64 KiB",
         {Kind::bytes, std::string(64 * 1024, ' ') + object},
         "the arguments on standard input are larger than 64 KiB"},
        {"closed", {Kind::closed, ""}, "standard input cannot be read: Bad file descriptor (os error 9)"},
        {"a terminal", {Kind::terminal, ""}, "standard input is a terminal: pipe the JSON object in, e.g. from a file"},
    };
    // The sign-out would remove it, had it run.
    std::ofstream(data.path() / "refresh.txt") << "kept";
    for (auto const& c : cases) {
        auto outcome = run({"handle_sign_out", "-"}, c.input);
        EXPECT_EQ(outcome.exit_code, 2) << c.name << ": " << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("brisvane-cli: " + c.message + "\n")) << c.name << ": " << outcome.err;
        EXPECT_EQ(outcome.out, "") << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(data.path() / "refresh.txt"));
}

TEST_F(Cli, HelpListsEveryCommandWithItsKeys)
{
    auto outcome = run({"--help"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_NE(outcome.out.find("handle_update_progression app_data_dir skill correct\n"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("brisvane-cli signin - < credentials.json\n"), std::string::npos) << outcome.out;
    // Walks the real table, so a command added there is checked here without an edit. The two
    // leading spaces keep the `brisvane-cli signin -` example, which has one, from passing for the
    // signin entry.
    for (auto const& command : command_table())
        EXPECT_NE(outcome.out.find("  " + std::string(command.name) + " "), std::string::npos) << command.name;

    auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "brisvane-cli " + std::string(identity::version) + "\n");
}

}  // namespace
}  // namespace brisvane
