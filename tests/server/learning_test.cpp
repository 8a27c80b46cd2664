// The answer log, the fit and the replay through the store itself, on SQLite and on PostgreSQL; and the fit
// subcommand against a running service.
#include "learning/learning.hpp"
#include "pg_cluster.hpp"
#include "practice_process.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace practice;
using namespace practice_test;
using nlohmann::json;

namespace {

enum class Backend { sqlite, postgres };

// splitmix64: the same simulated students on every standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) { }
    double uniform()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t m_state;
};

// One student's answers drawn from `truth`: the hidden state, then the answer, then the transition.
AnswerSequence simulate(MasteryModel const& truth, int answers, Random& random)
{
    AnswerSequence sequence;
    bool known = random.uniform() < truth.prior;
    for (int i = 0; i < answers; ++i) {
        bool correct = known ? random.uniform() >= truth.slip : random.uniform() < truth.guess;
        sequence.push_back(correct ? Outcome::correct : Outcome::incorrect);
        known = known ? random.uniform() >= truth.forget : random.uniform() < truth.learn;
    }
    return sequence;
}

class LearningTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::postgres) m_database = fresh_postgres_database();
        m_store = open();
        ASSERT_TRUE(m_store);
    }

    // Another handle on the same storage, as a second process would have.
    std::unique_ptr<Store> open()
    {
        auto store = GetParam() == Backend::postgres ? open_postgres_store(m_database)
                                                     : open_sqlite_store(m_data.path() / "data");
        EXPECT_TRUE(store) << store.error().message;
        return store ? std::move(*store) : nullptr;
    }

    std::vector<std::string> storage() const
    {
        if (GetParam() == Backend::postgres) return {"--database", m_database};
        return {"--data-dir", (m_data.path() / "data").string()};
    }

    AccountId account(std::string const& name)
    {
        auto id = m_store->create_account({"Sim", "Student", name, "not a hash"});
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // Reports the sequence for a new student and returns the account.
    AccountId report_all(std::string const& name, std::string const& skill, AnswerSequence const& sequence,
                         std::int64_t at = 1000)
    {
        AccountId id = account(name);
        for (Outcome outcome : sequence) {
            auto value = m_store->record_outcome(id, skill, outcome, at++, MasteryModel{});
            EXPECT_TRUE(value) << value.error().message;
        }
        return id;
    }

    double stored_mastery(AccountId id, std::string const& skill, MasteryModel const& defaults = {})
    {
        auto skills = m_store->list_skills(id, defaults);
        EXPECT_TRUE(skills);
        for (auto const& entry : skills.value_or(std::vector<SkillMastery>{}))
            if (entry.skill_name == skill) return entry.mastery;
        return -1;
    }

    // Takes the storage back to the schema from before the shown value was kept: the column gone and its
    // migration unrecorded, as an older service left it; then opens it again, which migrates it.
    void back_to_schema_without_shown_values()
    {
        m_store.reset();
        // Version 3, so everything from version 4 on goes (the tracing defaults' table of version 5 too, and
        // the throttle's tables of version 6, which only PostgreSQL has).
        char const* sql = "ALTER TABLE skills DROP COLUMN shown; DROP TABLE model_defaults; "
                          "DROP TABLE IF EXISTS throttle_pairs; DROP TABLE IF EXISTS throttle_addresses; "
                          "DELETE FROM schema_version WHERE version >= 4";
        if (GetParam() == Backend::postgres) {
            PGconn* conn = PQconnectdb(m_database.c_str());
            PGresult* result = PQexec(conn, sql);
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
            PQclear(result);
            PQfinish(conn);
        } else {
            sqlite3* db = nullptr;
            EXPECT_EQ(sqlite3_open((m_data.path() / "data" / "practice.db").c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        m_store = open();
    }

    std::string fit_command(std::string const& flags) const
    {
        std::string command = std::string(PRACTICE_BIN) + " fit " + flags;
        for (auto const& arg : storage())
            command += " '" + arg + "'";
        return command;
    }

    TempDir m_data;
    std::string m_database;
    std::unique_ptr<Store> m_store;
};

TEST_P(LearningTest, EveryReportIsLoggedWithTheStudentsSequenceNumber)
{
    AccountId ada = account("ada"), alan = account("alan");
    const MasteryModel defaults{0.1, 0.15, 0.05, 0.2, 0.1};
    // Ada alternates two skills; her numbers run across both, so each skill's log shows gaps.
    const struct {
        AccountId who;
        char const* skill;
        Outcome outcome;
    } reports[] = {{ada, "Fractions", Outcome::correct},
                   {ada, "Decimals", Outcome::incorrect},
                   {alan, "Fractions", Outcome::incorrect},
                   {ada, "Fractions", Outcome::incorrect},
                   {ada, "Fractions", Outcome::correct}};
    std::int64_t at = 1700000000;
    for (auto const& r : reports)
        ASSERT_TRUE(m_store->record_outcome(r.who, r.skill, r.outcome, at++, defaults));

    auto log = m_store->answer_log("Fractions");
    ASSERT_TRUE(log) << log.error().message;
    std::vector<std::tuple<AccountId, std::int64_t, Outcome, std::int64_t>> seen;
    for (auto const& entry : *log)
        seen.emplace_back(entry.account, entry.sequence, entry.outcome, entry.answered_at);
    decltype(seen) expected = {{ada, 1, Outcome::correct, 1700000000},
                               {ada, 3, Outcome::incorrect, 1700000003},
                               {ada, 4, Outcome::correct, 1700000004},
                               {alan, 1, Outcome::incorrect, 1700000002}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(m_store->logged_skills().value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"Decimals", "Fractions"}));
    // The fast path agrees with the log: the mastery is the defaults' replay of it, forgetting included.
    AnswerSequence ada_fractions = {Outcome::correct, Outcome::incorrect, Outcome::correct};
    EXPECT_NEAR(stored_mastery(ada, "Fractions", defaults), defaults.replay(ada_fractions), 1e-12);
    // Nothing fitted yet: no parameter sets.
    EXPECT_TRUE(m_store->parameter_history().value_or(std::vector<SkillParameters>{1}).empty());
}

TEST_P(LearningTest, FitRecoversKnownParametersAndReplaysTheLog)
{
    // 250 students x 24 answers = 6000 answers. Over 20 seeds of this cohort the fitted values strayed from the
    // truth by at most 0.085 (prior: one observation per student), 0.014 (learn), 0.011 (forget), 0.023 (guess)
    // and 0.017 (slip) (bench/learning_eval --recovery). 0.1 for the prior and 0.03 for the rest hold every seed
    // and still tell each value from the defaults (prior 0.1, learn 0.15, forget 0, guess 0.2, slip 0.1).
    const MasteryModel truth{0.3, 0.08, 0.05, 0.3, 0.05};
    constexpr double prior_tolerance = 0.1;
    constexpr double tolerance = 0.03;
    Random random(20261216);
    std::vector<std::pair<AccountId, AnswerSequence>> students;
    for (int s = 0; s < 250; ++s) {
        auto sequence = simulate(truth, 24, random);
        students.emplace_back(report_all("student-" + std::to_string(s), "Ratios", sequence), sequence);
    }
    // Too few answers to fit: keeps the defaults and gets no parameter set.
    auto thin_answers = simulate(truth, 30, random);
    AccountId thin = report_all("thin", "Percentages", thin_answers);

    auto fits = fit_all_skills(*m_store, MasteryModel{}, FitSettings{}, 1234);
    ASSERT_TRUE(fits) << fits.error().message;
    ASSERT_EQ(fits->size(), 2u);
    SkillFit const& kept = (*fits)[0];
    SkillFit const& ratios = (*fits)[1];
    EXPECT_EQ(kept.skill_name, "Percentages");
    EXPECT_EQ(kept.version, 0);
    EXPECT_FALSE(kept.fit.fitted);
    EXPECT_EQ(ratios.version, 1);
    EXPECT_EQ(ratios.fit.answers, 6000u);
    EXPECT_EQ(ratios.fit.students, 250u);
    MasteryModel const& fitted = ratios.fit.model;
    EXPECT_NEAR(fitted.prior, truth.prior, prior_tolerance);
    EXPECT_NEAR(fitted.learn, truth.learn, tolerance);
    EXPECT_NEAR(fitted.forget, truth.forget, tolerance);
    EXPECT_NEAR(fitted.guess, truth.guess, tolerance);
    EXPECT_NEAR(fitted.slip, truth.slip, tolerance);

    // The set is stored as version 1, and every stored value of the skill is the replay under it.
    auto history = m_store->parameter_history();
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].version, 1);
    EXPECT_EQ((*history)[0].answers, 6000);
    EXPECT_EQ((*history)[0].fitted_at, 1234);
    EXPECT_DOUBLE_EQ((*history)[0].model.slip, fitted.slip);
    for (auto const& [id, sequence] : students)
        EXPECT_NEAR(stored_mastery(id, "Ratios"), fitted.replay(sequence), 1e-12);
    // The next report continues from there with the new set, whatever defaults the caller passes.
    auto next = m_store->record_outcome(students[0].first, "Ratios", Outcome::correct, 2000, MasteryModel{});
    ASSERT_TRUE(next);
    students[0].second.push_back(Outcome::correct);
    EXPECT_NEAR(*next, fitted.replay(students[0].second), 1e-12);
    EXPECT_NEAR(stored_mastery(thin, "Percentages"), MasteryModel{}.replay(thin_answers), 1e-12);

    // A second fit makes version 2 and keeps version 1 in the history.
    auto again = fit_all_skills(*m_store, MasteryModel{}, FitSettings{}, 5678);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[1].version, 2);
    EXPECT_EQ(m_store->parameter_history().value().size(), 2u);
}

TEST_P(LearningTest, ReportsDuringFitsAreNeitherLostNorMixed)
{
    // 12 students x 20 answers: just over the fitting threshold, so every fit installs a new set.
    const MasteryModel truth{0.2, 0.1, 0.03, 0.25, 0.1};
    Random random(7);
    for (int s = 0; s < 12; ++s)
        report_all("seed-" + std::to_string(s), "Algebra", simulate(truth, 20, random));

    // Four students report 40 answers each, one thread each, while another handle fits again and again.
    constexpr int reporters = 4, answers = 40;
    std::vector<AccountId> ids;
    std::vector<AnswerSequence> sent(reporters);
    std::vector<std::vector<double>> reported(reporters);
    for (int r = 0; r < reporters; ++r) {
        ids.push_back(account("reporter-" + std::to_string(r)));
        sent[r] = simulate(truth, answers, random);
    }
    // The fitter runs until the reports are done and it has fitted twice; each reporter waits halfway for
    // the first fit to end, so the second half of every student's reports meets a fit under way however
    // fast the reports go.
    std::atomic<bool> reporting{true};
    std::atomic<int> fits{0};
    std::thread fitter([&, fit_store = open()] {
        while (reporting || fits < 2) {
            auto fitted = fit_all_skills(*fit_store, MasteryModel{}, FitSettings{}, 0);
            EXPECT_TRUE(fitted) << fitted.error().message;
            ++fits;
        }
    });
    std::vector<std::thread> threads;
    for (int r = 0; r < reporters; ++r) {
        threads.emplace_back([&, r] {
            for (Outcome outcome : sent[r]) {
                if (reported[r].size() == answers / 2) {
                    while (fits < 1)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                auto value = m_store->record_outcome(ids[r], "Algebra", outcome, 0, MasteryModel{});
                EXPECT_TRUE(value) << value.error().message;
                reported[r].push_back(value.value_or(-1));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    reporting = false;
    fitter.join();
    ASSERT_GE(fits, 2);

    auto history = m_store->parameter_history();
    ASSERT_TRUE(history);
    std::vector<MasteryModel> sets = {MasteryModel{}};
    for (auto const& set : *history)
        sets.push_back(set.model);
    auto log = m_store->answer_log("Algebra");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), 12u * 20 + reporters * answers);
    for (int r = 0; r < reporters; ++r) {
        // No report lost: the log holds each in order, numbered 1 to 40.
        AnswerSequence logged;
        for (auto const& entry : *log) {
            if (entry.account != ids[r]) continue;
            EXPECT_EQ(entry.sequence, static_cast<std::int64_t>(logged.size() + 1));
            logged.push_back(entry.outcome);
        }
        EXPECT_EQ(logged, sent[r]);
        // Each reported value is the replay of the answers so far under one set, never an older set than the
        // report before it used: a value computed by one set on top of another's matches none of them.
        std::size_t newest_used = 0;
        for (std::size_t k = 0; k < reported[r].size(); ++k) {
            AnswerSequence prefix(sent[r].begin(), sent[r].begin() + static_cast<std::ptrdiff_t>(k + 1));
            std::optional<std::size_t> used;
            for (std::size_t v = newest_used; v < sets.size() && !used; ++v)
                if (std::abs(sets[v].replay(prefix) - reported[r][k]) < 1e-12) used = v;
            ASSERT_TRUE(used) << "reporter " << r << " answer " << k + 1 << " value " << reported[r][k];
            newest_used = *used;
        }
        EXPECT_NEAR(stored_mastery(ids[r], "Algebra"), sets.back().replay(sent[r]), 1e-12);
    }
}

TEST_P(LearningTest, FitSubcommandFeedsTheRunningService)
{
    PracticeService service(storage());
    ASSERT_TRUE(service.ready()) << service.log();
    Https knowledge(service.knowledge_port());
    ASSERT_EQ(
        knowledge
            .send("POST", "/accounts/register",
                  json{{"first_name", "Ada"}, {"last_name", "L"}, {"username", "ada"}, {"password", "correct horse"}}
                      .dump())
            .status,
        201);
    auto refresh = knowledge
                       .send("POST", "/accounts/login", json{{"username", "ada"}, {"password", "correct horse"}}.dump())
                       .body;
    std::string token = json::parse(
        knowledge.send("POST", "/accounts/validate", json{{"token", refresh}}.dump()).body)["jwt_token"];
    auto report = [&](bool correct) {
        auto reply = knowledge.send("PATCH", "/students/skills/Fractions/performance",
                                    json{{"correct", correct}}.dump(), token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    };
    AnswerSequence ada = {Outcome::correct, Outcome::incorrect, Outcome::correct};
    for (Outcome outcome : ada)
        report(outcome == Outcome::correct);
    // Twelve more students, logged meanwhile by another handle on the same storage.
    Random random(99);
    for (int s = 0; s < 12; ++s)
        report_all("student-" + std::to_string(s), "Fractions", simulate({0.4, 0.2, 0.02, 0.3, 0.05}, 20, random));

    TempDir scratch;
    std::string command = std::string(PRACTICE_BIN) + " fit";
    for (auto const& arg : storage())
        command += " '" + arg + "'";
    ASSERT_EQ(run_command(command + " >" + (scratch.path() / "out").string()), 0);
    std::string printed = read_file(scratch.path() / "out");
    EXPECT_TRUE(printed.starts_with("Fractions\tversion=1\tprior=")) << printed;
    EXPECT_NE(printed.find("\tanswers=243\tstudents=13\n"), std::string::npos) << printed;

    // The service's very next read and report use the new set; the answers keep their form.
    auto history = m_store->parameter_history();
    ASSERT_TRUE(history && history->size() == 1);
    const MasteryModel fitted = history->front().model;
    auto skills = json::parse(knowledge.send("GET", "/students/skills/", {}, token).body);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].size(), 2u);
    EXPECT_NEAR(skills[0]["progression"].get<double>(), fitted.replay(ada), 1e-12);
    auto reply = report(true);
    ada.push_back(Outcome::correct);
    EXPECT_EQ(reply, (json{{"skill_name", "Fractions"}, {"progression", reply["progression"]}}));
    EXPECT_NEAR(reply["progression"].get<double>(), fitted.replay(ada), 1e-12);

    // A data directory the service never used is refused, not created.
    auto err = scratch.path() / "err";
    EXPECT_EQ(run_command(std::string(PRACTICE_BIN) + " fit --data-dir " + (scratch.path() / "none").string() + " 2>"
                          + err.string()),
              1);
    EXPECT_NE(read_file(err).find("no practice database"), std::string::npos) << read_file(err);
}

// What a student sees moves with the answer: the fetched progression after a miss is never above the value
// fetched before it nor above the belief the answer was judged against (the prior, or the model's value carried
// through learning and forgetting), and after a right answer never below either; under the defaults and under
// sets where learning or forgetting dominate. Runs of misses start low, high and in between: learning lifts
// each next prior, and without the hold such a run shows a rising value.
TEST_P(LearningTest, FetchedProgressionFollowsEachAnswer)
{
    const std::vector<bool> sequences[] = {
        {false, false, false, false, false, false},
        {true, false, true, false, false, true, false, false},
        {true, true, true, true, false, true, false, false, true},
        {true, false, false, false, false, false},
        {true, true, true, true, false, false, false, false, false},
        {true, false, true, false, true, false, true, false, true, false},
    };
    const struct {
        char const* name;
        MasteryModel model;
    } sets[] = {{"defaults", MasteryModel{}},
                {"fast learning", {0.3, 0.6, 0, 0.25, 0.15}},
                {"forgetting", {0.6, 0.2, 0.3, 0.3, 0.2}}};
    for (auto const& set : sets) {
        SCOPED_TRACE(set.name);
        // Storage of its own for each set: the first start on a database fixes the defaults for every later one.
        std::vector<std::string> args = {"--data-dir", (m_data.path() / set.name).string()};
        if (GetParam() == Backend::postgres) args = {"--database", fresh_postgres_database()};
        MasteryModel const& m = set.model;
        for (auto [flag, value] : {std::pair{"--bkt-prior", m.prior},
                                   {"--bkt-learn", m.learn},
                                   {"--bkt-forget", m.forget},
                                   {"--bkt-guess", m.guess},
                                   {"--bkt-slip", m.slip}}) {
            args.push_back(flag);
            args.push_back(std::to_string(value));
        }
        PracticeService service(args);
        ASSERT_TRUE(service.ready()) << service.log();
        Https knowledge(service.knowledge_port());
        for (std::size_t q = 0; q < std::size(sequences); ++q) {
            std::string name = std::string(set.name) + " " + std::to_string(q);
            ASSERT_EQ(knowledge
                          .send("POST", "/accounts/register",
                                json{{"first_name", "Sim"},
                                     {"last_name", "S"},
                                     {"username", name},
                                     {"password", "correct horse"}}
                                    .dump())
                          .status,
                      201);
            auto refresh = knowledge
                               .send("POST", "/accounts/login",
                                     json{{"username", name}, {"password", "correct horse"}}.dump())
                               .body;
            std::string token = json::parse(
                knowledge.send("POST", "/accounts/validate", json{{"token", refresh}}.dump()).body)["jwt_token"];
            double judged = m.prior;  // the model's belief the next answer is judged against
            double last = m.prior;  // the value fetched before the answer (nothing yet: the prior)
            AnswerSequence sent;
            for (bool correct : sequences[q]) {
                auto reply = json::parse(knowledge
                                             .send("PATCH", "/students/skills/Fractions/performance",
                                                   json{{"correct", correct}}.dump(), token)
                                             .body);
                auto fetched = json::parse(knowledge.send("GET", "/students/skills/", {}, token).body);
                ASSERT_EQ(fetched.size(), 1u) << fetched;
                double now = fetched[0]["progression"].get<double>();
                sent.push_back(correct ? Outcome::correct : Outcome::incorrect);
                SCOPED_TRACE("sequence " + std::to_string(q) + ", answer " + std::to_string(sent.size()));
                if (correct) {
                    EXPECT_GE(now, last - 1e-12);
                    EXPECT_GE(now, judged - 1e-12);
                } else {
                    EXPECT_LE(now, last + 1e-12);
                    EXPECT_LE(now, judged + 1e-12);
                }
                EXPECT_NEAR(now, reply["progression"].get<double>(), 1e-12);
                EXPECT_NEAR(now, m.replay(sent), 1e-6);
                judged = m.next(judged, sent.back());
                last = now;
            }
        }
    }
}

// A skill last answered before the service kept the shown value goes on from the value shown until then: the
// posterior recovered from the kept mastery. After three misses under the defaults that posterior still rises
// with each miss, so the fourth is held at it.
TEST_P(LearningTest, SkillsFromBeforeTheShownValueGoOnFromTheValueShownThen)
{
    const MasteryModel m;
    const AnswerSequence misses(3, Outcome::incorrect);
    AccountId ada = report_all("ada", "Fractions", misses);
    back_to_schema_without_shown_values();
    ASSERT_TRUE(m_store);

    double kept = m.prior;
    for (Outcome outcome : misses)
        kept = m.next(kept, outcome);
    double const shown_then = m.posterior_of(kept);
    EXPECT_NEAR(stored_mastery(ada, "Fractions"), shown_then, 1e-12);
    ASSERT_GT(m.observe(kept, Outcome::incorrect), shown_then + 1e-6);
    auto fourth = m_store->record_outcome(ada, "Fractions", Outcome::incorrect, 2000, m);
    ASSERT_TRUE(fourth) << fourth.error().message;
    EXPECT_NEAR(*fourth, shown_then, 1e-12);
    EXPECT_NEAR(stored_mastery(ada, "Fractions"), shown_then, 1e-12);
    // The model's own value went on unheld: a right answer is judged against it.
    kept = m.next(kept, Outcome::incorrect);
    auto right = m_store->record_outcome(ada, "Fractions", Outcome::correct, 2001, m);
    ASSERT_TRUE(right) << right.error().message;
    EXPECT_NEAR(*right, m.observe(kept, Outcome::correct), 1e-12);
}

// Right, wrong, wrong, over and over: the pattern that, given enough weight, makes EM explain everything by
// learning and forgetting at almost every step.
AnswerSequence right_wrong_wrong(int answers)
{
    AnswerSequence sequence;
    for (int i = 0; i < answers; ++i)
        sequence.push_back(i % 3 == 0 ? Outcome::correct : Outcome::incorrect);
    return sequence;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TEST_P(LearningTest, HeavyAccountsCannotSteerTheFitAndADryRunWritesNothing)
{
    // Twelve honest students who mostly know the skill, then ten accounts with 300 answers each. A fit that
    // counts every answer alike sets forget to 0.999 here and drops the honest median from 1.000 to about 0.2.
    Random random(16);
    std::vector<AccountId> honest;
    for (int s = 0; s < 12; ++s)
        honest.push_back(
            report_all("honest-" + std::to_string(s), "Fractions", simulate({0.3, 0.2, 0.02, 0.2, 0.1}, 20, random)));
    for (int a = 0; a < 10; ++a)
        report_all("heavy-" + std::to_string(a), "Fractions", right_wrong_wrong(300));
    auto honest_values = [&] {
        std::vector<double> values;
        for (AccountId id : honest)
            values.push_back(stored_mastery(id, "Fractions"));
        return values;
    };
    auto const before = honest_values();
    ASSERT_GT(median(before), 0.999);
    auto all_before = m_store->skill_mastery("Fractions");
    ASSERT_TRUE(all_before) << all_before.error().message;
    ASSERT_EQ(all_before->size(), 22u);

    // The dry run prints the set and the movement, and leaves the store as it was.
    TempDir scratch;
    auto out = scratch.path() / "out", err = scratch.path() / "err";
    ASSERT_EQ(run_command(fit_command("--dry-run") + " >" + out.string() + " 2>" + err.string()), 0);
    std::string printed = read_file(out);
    EXPECT_TRUE(printed.starts_with("Fractions\tdry-run\tprior=")) << printed;
    EXPECT_NE(printed.find("\tanswers=3240\tstudents=22\nFractions\tstored\tmedian="), std::string::npos) << printed;
    EXPECT_NE(printed.find("\tfalling="), std::string::npos) << printed;
    EXPECT_NE(read_file(err).find("nothing written"), std::string::npos) << read_file(err);
    EXPECT_TRUE(m_store->parameter_history().value_or(std::vector<SkillParameters>{1}).empty());
    EXPECT_EQ(m_store->skill_mastery("Fractions").value_or(std::vector<std::pair<AccountId, double>>{}), *all_before);

    // The fit itself: the honest students stay where their answers put them, and the movement the fit reports
    // is the one that happened.
    auto fits = fit_all_skills(*m_store, MasteryModel{}, FitSettings{}, 0);
    ASSERT_TRUE(fits) << fits.error().message;
    ASSERT_EQ(fits->size(), 1u);
    SkillFit const& fit = fits->front();
    ASSERT_EQ(fit.version, 1);
    EXPECT_LE(fit.fit.model.forget, 0.05);
    auto const after = honest_values();
    EXPECT_GT(median(after), 0.9);
    auto all_after = m_store->skill_mastery("Fractions");
    ASSERT_TRUE(all_after);
    std::vector<double> old_values, new_values;
    for (auto const& [id, value] : *all_before)
        old_values.push_back(value);
    for (auto const& [id, value] : *all_after)
        new_values.push_back(value);
    Movement const& moves = fit.moves;
    EXPECT_EQ(moves.students, 22u);
    EXPECT_DOUBLE_EQ(moves.median_before, median(old_values));
    EXPECT_NEAR(moves.median_after, median(new_values), 1e-12);
    double drop = 0;
    std::size_t falling = 0;
    for (std::size_t i = 0; i < old_values.size(); ++i) {
        drop = std::max(drop, old_values[i] - new_values[i]);
        falling += old_values[i] - new_values[i] > notable_fall;
    }
    EXPECT_NEAR(moves.largest_drop, drop, 1e-12);
    EXPECT_EQ(moves.falling, falling);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, LearningTest, ::testing::Values(Backend::sqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, LearningTest, ::testing::Values(Backend::postgres));

// Each fitted value stays within its bound, whichever value a cohort pushes on: every student here answers in a
// way that, unbounded, puts one value at or near its extreme. The bounds are the documented ones, written out.
TEST(Fit, EveryValueStaysWithinItsBound)
{
    const struct {
        double prior_max = 0.95, learn_max = 0.5, forget_max = 0.1, guess_max = 0.4, slip_max = 0.4;
    } bounds;
    auto many = [](AnswerSequence sequence) { return std::vector<AnswerSequence>(20, sequence); };
    AnswerSequence wrong_then_right(15, Outcome::correct);
    wrong_then_right[0] = Outcome::incorrect;
    const struct {
        char const* pushes;
        std::vector<AnswerSequence> cohort;
        double MasteryModel::*value;
        double bound;
    } cases[] = {
        {"forget", many(right_wrong_wrong(30)), &MasteryModel::forget, bounds.forget_max},
        {"prior", many(AnswerSequence(15, Outcome::correct)), &MasteryModel::prior, bounds.prior_max},
        {"learn", many(wrong_then_right), &MasteryModel::learn, bounds.learn_max},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pushes);
        auto fit = fit_skill(c.cohort, MasteryModel{});
        ASSERT_TRUE(fit.fitted);
        MasteryModel const& m = fit.model;
        EXPECT_DOUBLE_EQ(m.*c.value, c.bound);
        EXPECT_LE(m.prior, bounds.prior_max);
        EXPECT_LE(m.learn, bounds.learn_max);
        EXPECT_LE(m.forget, bounds.forget_max);
        EXPECT_LE(m.guess, bounds.guess_max);
        EXPECT_LE(m.slip, bounds.slip_max);
    }
}

// Weighing students rather than answers holds the heavy accounts off on its own, without the bounds: the
// honest students' answers decide the set.
TEST(Fit, AHeavyAccountWeighsAsMuchAsTheMedianStudent)
{
    Random random(16);
    const MasteryModel truth{0.3, 0.1, 0.02, 0.2, 0.1};
    std::vector<AnswerSequence> cohort;
    for (int s = 0; s < 12; ++s)
        cohort.push_back(simulate(truth, 20, random));
    for (int a = 0; a < 10; ++a)
        cohort.push_back(right_wrong_wrong(300));
    FitSettings unbounded;
    unbounded.bounds = {1, 1, 1, 1, 1};
    auto fit = fit_skill(cohort, MasteryModel{}, unbounded);
    ASSERT_TRUE(fit.fitted);
    EXPECT_LT(fit.model.forget, 0.05);
    EXPECT_LT(fit.model.learn, 0.3);
}

// Nine students with five answers each are too few to fit; one account with 300 answers beside them does not
// make them enough: the threshold counts that account as one median student.
TEST(Fit, ALongRunDoesNotFillTheAnswerThreshold)
{
    Random random(3);
    const MasteryModel truth{0.3, 0.1, 0.02, 0.2, 0.1};
    std::vector<AnswerSequence> cohort;
    for (int s = 0; s < 9; ++s)
        cohort.push_back(simulate(truth, 5, random));
    cohort.push_back(simulate(truth, 300, random));
    auto fit = fit_skill(cohort, MasteryModel{});
    EXPECT_FALSE(fit.fitted);
    EXPECT_EQ(fit.answers, 345u);
    EXPECT_EQ(fit.students, 10u);
}

}  // namespace
