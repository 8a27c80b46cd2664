// Generated questions over HTTPS: every canonical answer has the typed form the question asks for, and is right;
// and, drawn in-process by the thousand, the properties that make them fair to a student.
#include "options.hpp"
#include "practice_process.hpp"
#include "service/questions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <regex>
#include <set>
#include <variant>
#include <vector>

using namespace practice_test;
using nlohmann::json;

namespace {

// Enough draws per topic to meet every branch of each generator many times over (the rarest, x^0 or x^1 in
// Exponents, comes up one time in twenty-five).
constexpr int questions_per_topic = 500;

// Signs in the way the app does: the login answer's whole body is the refresh token, and
// /accounts/validate exchanges it for the access token that the questions port accepts as bearer.
// It needs a service that runs the knowledge port.
std::string access_token(Https& knowledge)
{
    // The account must exist before the login. The status is not looked at here; without an
    // account the steps below yield no token.
    knowledge.send("POST", "/accounts/register",
                   R"({"first_name":"Q","last_name":"T","username":"quiz","password":"password1"})");
    auto refresh = knowledge.send("POST", "/accounts/login", R"({"username":"quiz","password":"password1"})").body;
    return json::parse(knowledge.send("POST", "/accounts/validate", json{{"token", refresh}}.dump()).body)["jwt_token"];
}

// Takes a string so that a regex group such as m[1] can be passed as it is. std::stol throws on
// text without a number, but the patterns below capture at least one digit for each group read
// this way.
long to_long(std::string const& text)
{
    return std::stol(text);
}

// The expected answer worked out from the question's own numbers; empty when the question has an unknown shape.
std::string recompute(std::string const& topic, std::string const& question)
{
    // The match refers into `question` and does not copy it. Each pattern has to cover the whole
    // question, so a change of wording ends in the empty result at the bottom instead of a wrong
    // sum.
    std::smatch m;
    if (topic == "Addition"
        && std::regex_match(question, m, std::regex(R"(What is (\d+) \+ (\d+)\? Give a whole number .*)")))
        return std::to_string(to_long(m[1]) + to_long(m[2]));
    // The operands carry no sign, but the result may: 3 - 8 gives "-5".
    if (topic == "Subtraction"
        && std::regex_match(question, m, std::regex(R"(What is (\d+) - (\d+)\? Give a whole number, .*)")))
        return std::to_string(to_long(m[1]) - to_long(m[2]));
    if (topic == "Multiplication"
        && std::regex_match(question, m, std::regex(R"(What is (\d+) × (\d+)\? Give a whole number .*)")))
        return std::to_string(to_long(m[1]) * to_long(m[2]));
    if (topic == "Division"
        && std::regex_match(question, m, std::regex(R"(What is (\d+) ÷ (\d+)\? Give a whole number, .*)"))) {
        // Words that no canonical answer can equal, so a division with a remainder fails the
        // caller's comparison and shows up in its message.
        if (to_long(m[1]) % to_long(m[2]) != 0) return "not exact";
        return std::to_string(to_long(m[1]) / to_long(m[2]));
    }
    // The signs × and ÷ take several bytes each in UTF-8, so they are alternatives here; a bracket
    // class over char would match single bytes of them.
    if (topic == "Fractions"
        && std::regex_match(question, m,
                            std::regex(R"(What is (\d+)/(\d+) (\+|-|×|÷) (\d+)/(\d+)\? Give a fraction .*)"))) {
        long a = to_long(m[1]), b = to_long(m[2]), c = to_long(m[4]), d = to_long(m[5]);
        std::string op = m[3];
        // Sums and differences go over the common denominator b * d, and division multiplies by
        // the reciprocal. 1/2 + 1/4 gives 6 over 8; 1/2 ÷ 3/4 gives 4 over 6.
        long n = op == "+" ? a * d + c * b : op == "-" ? a * d - c * b : op == "×" ? a * c : a * d;
        long q = op == "÷" ? b * c : b * d;
        // Reduces to lowest terms: 6 over 8 has the divisor 2 and becomes "3/4". std::gcd is not
        // negative, so a minus sign would stay with the numerator.
        long g = std::gcd(n, q);
        return std::to_string(n / g) + "/" + std::to_string(q / g);
    }
    if (topic == "Percentages"
        && std::regex_match(question, m, std::regex(R"(What is (\d+)% of (\d+)\? Give the exact value: .*)"))) {
        // Percent times number is the value in hundredths, which keeps the sum in whole numbers
        // and free of rounding: 15% of 30 is 450, written "4.50" below.
        long hundredths = to_long(m[1]) * to_long(m[2]);
        std::string text = std::to_string(hundredths / 100) + "." + std::to_string(hundredths % 100 / 10)
                           + std::to_string(hundredths % 10);
        // The decimal point ends this loop, so zeros of the whole part survive: "10.00" becomes
        // "10." here and "10" after the next step, while "4.50" ends as "4.5".
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.') text.pop_back();
        return text;
    }
    if (topic == "Linear equations"
        && std::regex_match(
            question, m,
            std::regex(R"(Solve for x: (-?\d+)x ([+-]) (\d+) = (-?\d+)\. Give x as a whole number, like -3\.)"))) {
        // The question writes the sign of b apart from its digits, so it is put back here: in 3x -
        // 4 = 11, b is -4 and x is (11 + 4) / 3 = 5.
        long a = to_long(m[1]), b = to_long(m[3]) * (m[2] == "-" ? -1 : 1), c = to_long(m[4]);
        // The remainder is zero for an exact division whatever the signs, so this also holds for a
        // negative a.
        if ((c - b) % a != 0) return "not whole";
        return std::to_string((c - b) / a);
    }
    // The brackets are optional because a negative base may stand in them: (-2)^3 and 2^3 both
    // match.
    if (topic == "Exponents"
        && std::regex_match(question, m, std::regex(R"(What is \(?(-?\d+)\)?\^(\d+)\? Give a whole number .*)"))) {
        // Starting from 1 makes x^0 come out as 1 without a case of its own. Whole-number products
        // avoid the rounding of a floating-point power.
        long value = 1;
        for (long i = 0; i < to_long(m[2]); ++i)
            value *= to_long(m[1]);
        return std::to_string(value);
    }
    // An empty text is no canonical answer, so a new topic or a new wording fails the test until
    // it gets a branch here.
    return {};
}

// Goes through the running service from end to end: sign in on one port, draw on the other, then
// check each answer first for its form and then against recompute(). ASSERT is used inside the
// loop so that one broken generator gives one message, not hundreds.
TEST(Questions, EveryTopicGivesRightAnswersInTheirOneTypedForm)
{
    // Declared before the service, so it is destroyed after it: the process has stopped by the
    // time its data directory is removed.
    TempDir data;
    PracticeService service({"--data-dir", (data.path() / "data").string(), "--seed", "42"});
    ASSERT_TRUE(service.ready()) << service.log();
    Https knowledge(service.knowledge_port());
    // Keep-alive suits this port because the loop sends 500 requests per topic with no pause; a
    // new TLS handshake for each would take up most of the time.
    Https questions(service.questions_port(), Connections::kept_alive);
    std::string token = access_token(knowledge);

    // Integers without leading zeros, "-" only before a non-zero value; a/b with b > 1; decimals without
    // trailing zeros. Lower-case and trimmed text equals itself, as the client's comparison needs.
    const std::regex canonical(R"(-?[1-9]\d*|0|[1-9]\d*/[1-9]\d*|-?(0|[1-9]\d*)\.\d*[1-9])");
    // The topics come from the service, not from a list here, so a newly added one is drawn and
    // checked too.
    auto topics = json::parse(questions.send("GET", "/modules", {}, token).body);
    // Without this an empty list would pass, since the loop below would have nothing to check.
    ASSERT_GE(topics.size(), 8u);
    for (const std::string topic : topics) {
        // Https::send puts the path out as given, so the space has to be encoded here: "Linear
        // equations" becomes /generate/Linear%20equations/.
        std::string path = "/generate/" + std::regex_replace(topic, std::regex(" "), "%20") + "/";
        std::set<std::string> distinct;
        for (int i = 0; i < questions_per_topic; ++i) {
            auto answer = questions.send("GET", path, {}, token);
            ASSERT_EQ(answer.status, 200) << topic;
            auto pair = json::parse(answer.body);
            std::string question = pair["question"], expected = pair["answer"];
            ASSERT_TRUE(std::regex_match(expected, canonical)) << topic << ": " << question << " -> " << expected;
            // Compared as text, not as numbers: 2/4 in place of 1/2 has the right value and must
            // still fail.
            ASSERT_EQ(expected, recompute(topic, question)) << topic << ": " << question;
            // Checks the reduction on the answer itself, so that it does not rest on recompute()
            // alone.
            if (topic == "Fractions") {
                auto slash = expected.find('/');
                ASSERT_EQ(std::gcd(std::stol(expected.substr(0, slash)), std::stol(expected.substr(slash + 1))), 1);
            }
            distinct.insert(question);
        }
        // Questions vary from call to call (Exponents has the fewest forms, about a hundred).
        EXPECT_GT(distinct.size(), 50u) << topic;
    }
}

// Operands `a/b` of a fraction question that are not in lowest terms.
bool operand_not_in_lowest_terms(std::string const& question)
{
    // Static, so the pattern is compiled once and not for each of the thousands of questions. It
    // also finds the samples 3/4 and 7/4 in the question's instructions; both are in lowest terms
    // and so never cause a hit.
    static const std::regex operand(R"((\d+)/(\d+))");
    for (std::sregex_iterator it(question.begin(), question.end(), operand), end; it != end; ++it) {
        if (std::gcd(to_long((*it)[1]), to_long((*it)[2])) != 1) return true;
    }
    return false;
}

// x^0 and x^1: questions that need no working.
bool trivial_exponent(std::string const& question)
{
    // The question mark right after the digit keeps longer exponents out: "^1?" is found, "^10?"
    // is not.
    return std::regex_search(question, std::regex(R"(\^[01]\?)"));
}

// Turns an answer into a number for the range check: "7/4" gives 1.75, and text without a slash is
// read as a whole or decimal number.
double value_of(std::string const& answer)
{
    auto slash = answer.find('/');
    if (slash == std::string::npos) return std::stod(answer);
    return std::stod(answer.substr(0, slash)) / std::stod(answer.substr(slash + 1));
}

// Calls the generators directly, without a process or TLS, which makes 4000 draws per topic
// affordable. It checks form, wording and range on every draw, and variety and easy questions over
// the whole run.
TEST(Questions, EachGeneratorIsFairOverThousandsOfDraws)
{
    const std::string whole = R"(-?[1-9]\d*|0)";
    const std::string fraction = R"([1-9]\d*/[1-9]\d*)";
    // At most two places, the last one not zero: 0.25 and 4.5 match, 4.50 and 4.0 do not.
    const std::string decimal = R"((0|[1-9]\d*)(\.\d?[1-9])?)";
    const struct {
        std::string topic;
        std::string answer_form;  // the one way the answer is written
        std::string names_form;  // what the question says about that form
        double low, high;  // the answer's value
        double distinct;  // least share of distinct questions among 100 in a row
        // Null for topics without such a check; their count then stays 0 and meets the limit of 0.
        bool (*unfair)(std::string const& question);
        double unfair_share;  // most share of questions that `unfair` picks out
    } cases[] = {
        {"Addition", whole, "whole number without separators", 4, 1998, 0.95, nullptr, 0},
        {"Subtraction", whole, "whole number, with a minus sign if negative", -998, 998, 0.95, nullptr, 0},
        {"Multiplication", whole, "whole number without separators", 4, 2475, 0.95, nullptr, 0},
        {"Division", whole, "whole number", 2, 99, 0.9, nullptr, 0},
        {"Fractions", fraction, "in lowest terms, like 3/4; above 1, an improper fraction like 7/4, not a mixed number",
         1.0 / 144, 11, 0.95, operand_not_in_lowest_terms, 0},
        {"Percentages", decimal, "a whole number, or a decimal with one or two places and no trailing zero", 0.25, 400,
         0.95, nullptr, 0},
        {"Linear equations", whole, "whole number", -12, 12, 0.95, nullptr, 0},
        {"Exponents", whole, "whole number without separators, with a minus sign if negative", -100000, 100000, 0.72,
         trivial_exponent, 0.06},
    };
    // One row per topic: a topic added to the bank without a row here fails at this point instead
    // of going unchecked.
    ASSERT_EQ(std::size(cases), practice::QuestionBank::topics().size());
    // `draws` has to be a multiple of `window`, here 40 windows of 100; otherwise the last window
    // would reach past the end of the list.
    constexpr int draws = 4000, window = 100;
    // The fixed seed makes the shares below the same on every run. The topics draw from it in
    // turn, so adding or moving a row changes the questions of the rows after it.
    practice::QuestionRng rng(20);
    for (auto const& c : cases) {
        const std::regex form(c.answer_form);
        std::vector<std::string> questions;
        int unfair = 0;
        for (int i = 0; i < draws; ++i) {
            auto pair = practice::generate_question(c.topic, rng);
            ASSERT_TRUE(pair) << c.topic;
            ASSERT_TRUE(std::regex_match(pair->answer, form)) << c.topic << ": " << pair->answer;
            ASSERT_NE(pair->question.find(c.names_form), std::string::npos) << pair->question;
            double value = value_of(pair->answer);
            // The small margin allows for rounding where a fraction was divided out, so an answer
            // exactly on a bound is not refused.
            ASSERT_TRUE(value >= c.low - 1e-9 && value <= c.high + 1e-9) << pair->question << " -> " << pair->answer;
            if (c.unfair && c.unfair(pair->question)) ++unfair;
            questions.push_back(pair->question);
        }
        // The mean over all windows: a window with 96 different questions adds 96 / 100 / 40 =
        // 0.024. One poor window can thus be made up for by the others.
        double distinct = 0;
        for (int start = 0; start < draws; start += window) {
            std::set<std::string> seen(questions.begin() + start, questions.begin() + start + window);
            distinct += static_cast<double>(seen.size()) / window / (draws / window);
        }
        EXPECT_GE(distinct, c.distinct) << c.topic;
        // For Exponents the limit of 0.06 allows 240 trivial questions in 4000, above the 160 that
        // one in twenty-five would give.
        EXPECT_LE(static_cast<double>(unfair) / draws, c.unfair_share) << c.topic;
    }
}

TEST(Questions, AFixedSeedRepeatsTheSequence)
{
    // Each call starts a new service on a new directory and stops it before returning, so nothing
    // but the seed is shared between two runs.
    auto first_questions = [](std::string const& seed) {
        TempDir data;
        PracticeService service({"--data-dir", (data.path() / "data").string(), "--seed", seed});
        Https knowledge(service.knowledge_port());
        Https questions(service.questions_port());
        std::string token = access_token(knowledge);
        std::vector<std::string> list;
        for (int i = 0; i < 5; ++i)
            list.push_back(questions.send("GET", "/generate/Fractions/", {}, token).body);
        return list;
    };
    EXPECT_EQ(first_questions("7"), first_questions("7"));
    // Guards against a seed that is accepted but ignored, which the check above would not notice.
    EXPECT_NE(first_questions("7"), first_questions("8"));
}

// Runs the real binary, because the exit status and the text on stderr are what a person or a
// script starting it gets to see.
TEST(Options, BadOptionsExitWithStatusTwoAndSayWhy)
{
    TempDir scratch;
    // A command line that is complete by itself, so that what a case adds, or sets in the
    // environment, is the one thing wrong with it.
    auto certs = " --cert " + (test_certs() / "server.pem").string() + " --key "
                 + (test_certs() / "server-key.pem").string() + " --data-dir " + (scratch.path() / "d").string();
    const struct {
        std::string args;
        std::string says;
        // Put in front of the command as a shell assignment, so it holds for that one run and does
        // not reach this process or later cases.
        std::string environment = {};
    } cases[] = {
        {certs + " --frobnicate", "unknown option"},
        {certs + " --knowledge-port", "expects a value"},
        {certs + " --knowledge-port 70000", "--knowledge-port expects a number"},
        {certs + " --questions-port -1", "--questions-port expects a number"},
        {certs + " --only both", "--only expects knowledge or questions"},
        {certs + " --bkt-slip 1.5", "--bkt-slip expects a probability"},
        {certs + " --bkt-guess 0", "--bkt-guess expects a probability"},
        // Guess or slip at 0.5 or above would let a right answer lower the mastery.
        {certs + " --bkt-guess 0.5", "--bkt-guess expects a probability above 0 and below 0.5"},
        {certs + " --bkt-slip 0.6", "--bkt-slip expects a probability above 0 and below 0.5"},
        {certs + " --bkt-forget 1", "--bkt-forget expects a probability from 0 and below 1"},
        {" fit --frobnicate", "unknown option"},
        // fit shares the service's option table but takes only its storage options.
        {" fit --seed 7", "unknown option"},
        {" fit --database mysql://x", "--database expects a postgresql:// URL"},
        {" fit --data-dir a --database postgresql://x", "not both"},
        {certs + " --token-minutes soon", "--token-minutes expects a number"},
        // No hashing thread would leave every sign-in waiting for ever.
        {certs + " --hashing-threads 0", "--hashing-threads expects a number from 1 to 64"},
        {certs + " --hashing-queue -1", "--hashing-queue expects a number from 0 to 10000"},
        {certs + " --database mysql://x", "--database expects a postgresql:// URL"},
        {" --data-dir " + (scratch.path() / "d").string(), "--cert and --key are required"},
        // A variable is refused like the option it stands for.
        {certs, "BRISVANE_PRACTICE_LISTEN_PLAIN: --listen-plain is on", "BRISVANE_PRACTICE_LISTEN_PLAIN=maybe"},
        {certs, "BRISVANE_PRACTICE_TRUSTED_PROXY: --trusted-proxy", "BRISVANE_PRACTICE_TRUSTED_PROXY=10.0.0.0/33"},
    };
    for (auto const& c : cases) {
        // The same file serves every case, since the shell's redirection empties it at each start.
        auto err = scratch.path() / "err";
        // Bounded: a variable read wrongly could leave the service serving instead of refusing.
        int status = run_command(c.environment + " timeout 30 " + PRACTICE_BIN + c.args + " >/dev/null 2>"
                                 + err.string());
        // `timeout` ends with 124 when it has to stop the program, so a service that kept running
        // is not mistaken for a refusal.
        EXPECT_EQ(status, 2) << c.args;
        EXPECT_NE(read_file(err).find(c.says), std::string::npos) << read_file(err);
    }
    // Only stdout goes to the file, so this also checks that help asked for is written there and
    // not to stderr.
    auto out = scratch.path() / "help";
    EXPECT_EQ(run_command(std::string(PRACTICE_BIN) + " --help >" + out.string()), 0);
    for (char const* option :
         {"--knowledge-port", "--questions-port", "--only", "--bind", "--cert", "--key", "--data-dir", "--database",
          "--seed", "--token-minutes", "--bkt-prior", "--bkt-learn", "--bkt-forget", "--bkt-guess", "--bkt-slip",
          "--ports-file", "--hashing-threads", "--hashing-queue", "fit"})
        EXPECT_NE(read_file(out).find(option), std::string::npos) << option;
}

// The switch and the list among the options, from the environment, with and against the command line.
TEST(Options, TheEnvironmentSaysSwitchesAndListsAndTheCommandLineWins)
{
    // Needed by the rows where plain HTTP is off, because serving over TLS requires a certificate
    // and key; without them the refusal would be about that instead.
    auto cert = (test_certs() / "server.pem").string();
    auto key = (test_certs() / "server-key.pem").string();
    const struct {
        char const* name;
        practice::Command command;
        std::vector<std::pair<char const*, char const*>> environment;
        std::vector<std::string> args;
        bool plain = false;
        std::vector<std::string> proxies = {};
        std::string error = {};  // what the refusal says, when it is one
    } cases[] = {
        {"a switch and a list between commas and spaces",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "yes"}, {"BRISVANE_PRACTICE_TRUSTED_PROXY", "10.0.0.0/8, 127.0.0.1"}},
         {},
         true,
         {"10.0.0.0/8", "127.0.0.1/32"}},
        {"any case; tabs, runs of separators and IPv6",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "TRUE"},
          {"BRISVANE_PRACTICE_TRUSTED_PROXY", " 10.0.0.0/8\t192.0.2.0/24,,fd00::/8\n"}},
         {},
         true,
         {"10.0.0.0/8", "192.0.2.0/24", "fd00::/8"}},
        {"1 is on",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "1"}, {"BRISVANE_PRACTICE_TRUSTED_PROXY", "127.0.0.1"}},
         {},
         true,
         {"127.0.0.1/32"}},
        {"off in words",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "no"}},
         {"--cert", cert, "--key", key},
         false},
        {"0 is off",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "0"}},
         {"--cert", cert, "--key", key},
         false},
        {"the switch on the command line beats the variable's off",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "false"}, {"BRISVANE_PRACTICE_TRUSTED_PROXY", "127.0.0.1"}},
         {"--listen-plain"},
         true,
         {"127.0.0.1/32"}},
        {"--trusted-proxy on the command line replaces the variable's list",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "yes"}, {"BRISVANE_PRACTICE_TRUSTED_PROXY", "10.0.0.0/8 127.0.0.1"}},
         {"--trusted-proxy", "192.0.2.1", "--trusted-proxy=192.0.2.2"},
         true,
         {"192.0.2.1/32", "192.0.2.2/32"}},
        {"a word that is neither on nor off",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "on"}},
         {"--cert", cert, "--key", key},
         false,
         {},
         "BRISVANE_PRACTICE_LISTEN_PLAIN: --listen-plain is on (1, true, yes) or off (0, false, no), not \"on\""},
        {"an empty switch",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", ""}},
         {"--cert", cert, "--key", key},
         false,
         {},
         "not \"\""},
        {"a list of nothing",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_TRUSTED_PROXY", " , "}},
         {"--cert", cert, "--key", key},
         false,
         {},
         "BRISVANE_PRACTICE_TRUSTED_PROXY: --trusted-proxy expects addresses or ranges"},
        {"one bad entry in the list",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_TRUSTED_PROXY", "10.0.0.0/8,proxy.example"}},
         {"--cert", cert, "--key", key},
         false,
         {},
         "BRISVANE_PRACTICE_TRUSTED_PROXY: --trusted-proxy: "},
        // Plain HTTP for no proxy at all would serve nobody.
        {"on, with no proxy",
         practice::Command::serve,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "yes"}},
         {},
         true,
         {},
         "--listen-plain serves trusted proxies only"},
        // fit shares the service's environment file and takes its storage alone from it.
        {"fit passes over the service's switch",
         practice::Command::fit,
         {{"BRISVANE_PRACTICE_LISTEN_PLAIN", "maybe"}, {"BRISVANE_PRACTICE_TRUSTED_PROXY", "nonsense"}},
         {},
         false},
    };
    // Calls the parser in this process, so each row changes the test program's own environment and
    // must put it back before the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& [variable, value] : c.environment)
            ::setenv(variable, value, 1);
        // A copy that can be written to, as the parser takes char* and the table is const. It must
        // outlive `argv`, which points into it. No program name is put in front.
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        auto options = practice::parse_options(c.command, argv);
        // Cleared before any check, because the branches below leave the row early and a variable
        // left set would spoil the next one.
        for (auto const& [variable, value] : c.environment)
            ::unsetenv(variable);
        if (!c.error.empty()) {
            // ADD_FAILURE with `continue` in place of ASSERT lets the remaining rows run after one
            // has failed.
            if (options)
                ADD_FAILURE() << "accepted; expected: " << c.error;
            else
                EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
            continue;
        }
        // The options may be read only after this check; on a refusal there is an error in their
        // place.
        if (!options) {
            ADD_FAILURE() << options.error();
            continue;
        }
        EXPECT_EQ(options->transport.plain_http, c.plain);
        std::vector<std::string> proxies;
        // A range is a variant over the kinds of network, so the visitor writes out whichever it
        // holds. The comparison below also fixes the order of the list.
        for (auto const& range : options->transport.trusted_proxies)
            proxies.push_back(std::visit([](auto const& network) { return network.to_string(); }, range));
        EXPECT_EQ(proxies, c.proxies);
    }
}

TEST(Options, OnlyOneServiceRunsWhenAsked)
{
    TempDir data;
    PracticeService service({"--data-dir", (data.path() / "data").string(), "--only", "questions"});
    ASSERT_TRUE(service.ready()) << service.log();
    // The port stays 0 for a service that was not started.
    EXPECT_EQ(service.knowledge_port(), 0);
    Https questions(service.questions_port());
    // A 401 shows that the listener answers and still asks for a token, although the service that
    // hands them out is not running here.
    EXPECT_EQ(questions.send("GET", "/modules").status, 401);
    // A plain stop sends SIGTERM; 0 means the process ended by itself in good order, where death
    // by the signal would give -1.
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
