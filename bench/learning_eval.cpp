// Evaluation of the service's knowledge tracing on simulated cohorts. Each cohort's students answer three
// skills; the first half's answers go through the real store (log, mastery update), `brisvane-practice fit`'s
// code fits them, and the second half's answers then go through the store with the fitted sets. Each answer is
// predicted from the value the service reported before it, carried through the skill's learning transition
// (the report is the posterior before it, so per skill the ranking is the same); AUC and RMSE of those predictions are
// printed for the defaults, EM without forgetting, the service's fit (EM with forgetting) and the generating model
// itself.
#include "learning/learning.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace practice;

namespace {

// splitmix64: the same cohort on every standard library, unlike the std distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) { }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double normal()
    {
        double u = std::max(uniform(), 1e-300);
        return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * uniform());
    }
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t m_state;
};

double logistic(double x)
{
    return 1 / (1 + std::exp(-x));
}
double logit(double p)
{
    return std::log(p / (1 - p));
}

struct Cohort {
    std::string name;
    std::vector<MasteryModel> skills;
    // Each student's own parameters on a skill: the skill's, unless the cohort varies them per student.
    std::function<MasteryModel(MasteryModel const&, Random&)> student = [](MasteryModel const& m, Random&) {
        return m;
    };
};

std::vector<Cohort> cohorts()
{
    const MasteryModel defaults;
    return {
        {"parameters differ by skill",
         {{0.05, 0.08, 0, 0.25, 0.05}, {0.35, 0.25, 0, 0.10, 0.20}, {0.15, 0.04, 0, 0.35, 0.10}}},
        {"students forget (0.08 per step)",
         {{0.1, 0.15, 0.08, 0.2, 0.1}, {0.1, 0.15, 0.08, 0.2, 0.1}, {0.1, 0.15, 0.08, 0.2, 0.1}}},
        {"true parameters = the defaults", {defaults, defaults, defaults}},
        // Our own: one ability per student and skill moves both the start and the pace of learning (logit
        // shift, sd 1), so no single per-skill set describes anyone exactly; the ceiling knows each student's.
        {"students differ in ability",
         {{0.1, 0.15, 0.02, 0.2, 0.1}, {0.2, 0.1, 0.02, 0.25, 0.1}, {0.1, 0.2, 0.02, 0.15, 0.15}},
         [](MasteryModel const& m, Random& random) {
             double ability = random.normal();
             MasteryModel own = m;
             own.prior = logistic(logit(m.prior) + ability);
             own.learn = logistic(logit(m.learn) + ability);
             return own;
         }},
    };
}

struct Answer {
    int student;
    int skill;
    Outcome outcome;
};

struct Simulated {
    std::vector<Answer> answers;  // interleaved over skills, as a student would practise
    std::vector<std::vector<MasteryModel>> truth;  // [student][skill]
};

Simulated simulate(Cohort const& cohort, int students, int per_skill, Random& random)
{
    Simulated sim;
    int skills = static_cast<int>(cohort.skills.size());
    for (int s = 0; s < students; ++s) {
        std::vector<MasteryModel> own;
        std::vector<bool> known;
        std::vector<int> left(skills, per_skill);
        for (auto const& skill : cohort.skills) {
            own.push_back(cohort.student(skill, random));
            known.push_back(random.uniform() < own.back().prior);
        }
        for (int remaining = skills * per_skill; remaining > 0; --remaining) {
            int pick = static_cast<int>(random.uniform() * remaining), k = 0;
            while (pick >= left[k])
                pick -= left[k++];
            --left[k];
            MasteryModel const& m = own[k];
            bool correct = known[k] ? random.uniform() >= m.slip : random.uniform() < m.guess;
            sim.answers.push_back({s, k, correct ? Outcome::correct : Outcome::incorrect});
            known[k] = known[k] ? random.uniform() >= m.forget : random.uniform() < m.learn;
        }
        sim.truth.push_back(std::move(own));
    }
    return sim;
}

struct Scores {
    double auc = 0;
    double rmse = 0;
};

// AUC by ranks (Mann-Whitney), ties sharing their mean rank.
Scores score(std::vector<double> const& predicted, std::vector<bool> const& correct)
{
    std::vector<std::size_t> order(predicted.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return predicted[a] < predicted[b]; });
    double rank_sum = 0, positives = 0, squared = 0;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j < order.size() && predicted[order[j]] == predicted[order[i]])
            ++j;
        double mean_rank = (static_cast<double>(i + j) + 1) / 2;
        for (std::size_t k = i; k < j; ++k) {
            if (correct[order[k]]) {
                rank_sum += mean_rank;
                ++positives;
            }
        }
        i = j;
    }
    for (std::size_t i = 0; i < predicted.size(); ++i) {
        double error = predicted[i] - (correct[i] ? 1 : 0);
        squared += error * error;
    }
    double negatives = static_cast<double>(predicted.size()) - positives;
    return {(rank_sum - positives * (positives + 1) / 2) / (positives * negatives),
            std::sqrt(squared / static_cast<double>(predicted.size()))};
}

// Predicts each test answer from the mastery before it, the model of (student, skill) chosen by `model_of`.
template <typename ModelOf>
Scores predict(Simulated const& sim, int first_test, ModelOf model_of)
{
    std::map<std::pair<int, int>, double> mastery;
    std::vector<double> predicted;
    std::vector<bool> correct;
    for (auto const& answer : sim.answers) {
        if (answer.student < first_test) continue;
        MasteryModel const& m = model_of(answer.student, answer.skill);
        auto [slot, fresh] = mastery.try_emplace({answer.student, answer.skill}, m.prior);
        predicted.push_back(m.chance_correct(slot->second));
        correct.push_back(answer.outcome == Outcome::correct);
        slot->second = m.next(slot->second, answer.outcome);
    }
    return score(predicted, correct);
}

std::string skill_name(int skill)
{
    return "skill " + std::string(1, static_cast<char>('A' + skill));
}

struct ServiceRun {
    std::vector<MasteryModel> fitted;
    std::vector<double> reported;  // the store's answers for the test half, in order
};

// The train half through the store, the fit, then the test half through the store with the fitted sets.
std::expected<ServiceRun, std::string> run_service(Simulated const& sim, int students, int skills)
{
    auto dir = std::filesystem::temp_directory_path() / ("learning-eval-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = open_sqlite_store(dir);
    if (!opened) return std::unexpected(opened.error().message);
    Store& store = **opened;
    std::vector<AccountId> accounts;
    for (int s = 0; s < students; ++s) {
        auto id = store.create_account({"Sim", "Student", "student-" + std::to_string(s), "not a hash"});
        if (!id) return std::unexpected(id.error().message);
        accounts.push_back(*id);
    }
    const MasteryModel defaults;
    auto report = [&](Answer const& a) {
        return store.record_outcome(accounts[a.student], skill_name(a.skill), a.outcome, 0, defaults);
    };
    for (auto const& answer : sim.answers) {
        if (answer.student >= students / 2) continue;
        if (auto value = report(answer); !value) return std::unexpected(value.error().message);
    }
    auto fits = fit_all_skills(store, defaults, FitSettings{}, 0);
    if (!fits) return std::unexpected(fits.error().message);
    ServiceRun run;
    for (int k = 0; k < skills; ++k) {
        auto fit = std::find_if(fits->begin(), fits->end(),
                                [&](SkillFit const& f) { return f.skill_name == skill_name(k); });
        run.fitted.push_back(fit->fit.model);
    }
    for (auto const& answer : sim.answers) {
        if (answer.student < students / 2) continue;
        auto value = report(answer);
        if (!value) return std::unexpected(value.error().message);
        run.reported.push_back(*value);
    }
    opened->reset();
    std::filesystem::remove_all(dir);
    return run;
}

// The service's reports must be exactly what the fitted models show, or the figures are not the service's: the
// model's state is the one `predict` goes on from, the reports its shown values.
bool reports_match(Simulated const& sim, int first_test, ServiceRun const& run)
{
    std::map<std::pair<int, int>, Belief> state;
    std::size_t i = 0;
    for (auto const& answer : sim.answers) {
        if (answer.student < first_test) continue;
        MasteryModel const& m = run.fitted[static_cast<std::size_t>(answer.skill)];
        auto [slot, fresh] = state.try_emplace({answer.student, answer.skill}, Belief{m.prior, m.prior});
        slot->second = m.answer(slot->second, answer.outcome);
        if (std::abs(slot->second.shown - run.reported[i++]) > 1e-12) return false;
    }
    return true;
}

std::vector<AnswerSequence> train_sequences(Simulated const& sim, int first_test, int skill)
{
    std::map<int, AnswerSequence> by_student;
    for (auto const& a : sim.answers)
        if (a.student < first_test && a.skill == skill) by_student[a.student].push_back(a.outcome);
    std::vector<AnswerSequence> sequences;
    for (auto& [student, sequence] : by_student)
        sequences.push_back(std::move(sequence));
    return sequences;
}

std::vector<AnswerSequence> draw(MasteryModel const& truth, int students, int answers, Random& random)
{
    Cohort one{"", {truth}};
    auto sim = simulate(one, students, answers, random);
    return train_sequences(sim, students, 0);
}

// How far EM strays from the truth on the log of the store tests (250 students x 24 answers), over 20 seeds.
void recovery()
{
    const MasteryModel truth{0.3, 0.08, 0.05, 0.3, 0.05};
    double worst[5] = {};
    for (int seed = 1; seed <= 20; ++seed) {
        Random random(static_cast<std::uint64_t>(seed) * 104729);
        auto fit = fit_skill(draw(truth, 250, 24, random), MasteryModel{}).model;
        double error[5] = {fit.prior - truth.prior, fit.learn - truth.learn, fit.forget - truth.forget,
                           fit.guess - truth.guess, fit.slip - truth.slip};
        for (int i = 0; i < 5; ++i)
            worst[i] = std::max(worst[i], std::abs(error[i]));
    }
    std::printf("largest error over 20 seeds: prior %.3f learn %.3f forget %.3f guess %.3f slip %.3f\n", worst[0],
                worst[1], worst[2], worst[3], worst[4]);
}

// Whether fitting pays at a given amount of data: students of 20 answers each on one skill whose truth is
// far from the defaults, the fit's RMSE on 200 fresh students against the defaults', over 20 seeds. (Within one
// skill AUC hardly moves with the parameters: it ranks answers, and most sets rank them alike; RMSE sees the
// calibration a fit is for.)
void threshold_sweep()
{
    const MasteryModel truth{0.35, 0.25, 0.0, 0.1, 0.2};
    std::printf("%-8s %-9s %-14s %-14s %s\n", "answers", "students", "fitted RMSE", "defaults RMSE",
                "seeds where fitting lost");
    for (int students : {2, 3, 5, 10, 20, 40}) {
        double fitted_sum = 0, default_sum = 0;
        int lost = 0;
        for (int seed = 1; seed <= 20; ++seed) {
            Random random(static_cast<std::uint64_t>(seed) * 7727 + static_cast<std::uint64_t>(students));
            FitSettings any;
            any.min_answers = 0;
            any.min_students = 0;
            auto model = fit_skill(draw(truth, students, 20, random), MasteryModel{}, any).model;
            Cohort one{"", {truth}};
            auto test = simulate(one, 200, 20, random);
            double fitted = predict(test, 0, [&](int, int) -> MasteryModel const& { return model; }).rmse;
            const MasteryModel defaults;
            double base = predict(test, 0, [&](int, int) -> MasteryModel const& { return defaults; }).rmse;
            fitted_sum += fitted / 20;
            default_sum += base / 20;
            lost += fitted > base ? 1 : 0;
        }
        std::printf("%-8d %-9d %-14.3f %-14.3f %d of 20\n", students * 20, students, fitted_sum, default_sum, lost);
    }
}

int parse_int(char const* text)
{
    return std::max(1, std::atoi(text));
}

}  // namespace

int main(int argc, char** argv)
{
    int students = 300, per_skill = 30, seeds = 1;
    if (argc == 2 && std::string(argv[1]) == "--recovery") {
        recovery();
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--threshold") {
        threshold_sweep();
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--students")
            students = parse_int(argv[i + 1]);
        else if (name == "--answers")
            per_skill = parse_int(argv[i + 1]);
        else if (name == "--seeds")
            seeds = parse_int(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: learning_eval [--students N] [--answers N] [--seeds N] | --recovery | "
                                 "--threshold\n");
            return 2;
        }
    }
    std::printf("%d students x 3 skills x %d answers; fitted on the first half, scored on the second; "
                "%d seed(s), mean\n\n",
                students, per_skill, seeds);
    std::printf("%-32s %-15s %-15s %-15s %-15s %s\n", "cohort", "defaults", "EM, no forget", "service fit",
                "generating", "targets");
    std::printf("%-32s %-15s %-15s %-15s %-15s\n", "", "AUC   RMSE", "AUC   RMSE", "AUC   RMSE", "AUC   RMSE");
    bool all_met = true;
    for (auto const& cohort : cohorts()) {
        int skills = static_cast<int>(cohort.skills.size());
        Scores sum[4] = {};
        bool exact = true;
        for (int seed = 1; seed <= seeds; ++seed) {
            Random random(static_cast<std::uint64_t>(seed) * 7919);
            auto sim = simulate(cohort, students, per_skill, random);
            int first_test = students / 2;
            auto run = run_service(sim, students, skills);
            if (!run) {
                std::fprintf(stderr, "learning_eval: %s\n", run.error().c_str());
                return 1;
            }
            exact = exact && reports_match(sim, first_test, *run);
            std::vector<MasteryModel> no_forget;
            FitSettings plain;
            plain.forgetting = Forgetting::none;
            for (int k = 0; k < skills; ++k)
                no_forget.push_back(fit_skill(train_sequences(sim, first_test, k), MasteryModel{}, plain).model);
            const MasteryModel defaults;
            Scores s[4] = {
                predict(sim, first_test, [&](int, int) -> MasteryModel const& { return defaults; }),
                predict(sim, first_test, [&](int, int k) -> MasteryModel const& { return no_forget[k]; }),
                predict(sim, first_test, [&](int, int k) -> MasteryModel const& { return run->fitted[k]; }),
                predict(sim, first_test, [&](int st, int k) -> MasteryModel const& { return sim.truth[st][k]; }),
            };
            for (int c = 0; c < 4; ++c) {
                sum[c].auc += s[c].auc / seeds;
                sum[c].rmse += s[c].rmse / seeds;
            }
        }
        // Fitting must reach the ceiling where the model can describe the cohort, and never lose to the defaults.
        bool describable = cohort.name != "students differ in ability";
        bool met = exact && sum[2].auc >= sum[0].auc - 0.002 && (!describable || sum[2].auc >= sum[3].auc - 0.01);
        all_met = all_met && met;
        std::printf("%-32s", cohort.name.c_str());
        for (auto const& s : sum)
            std::printf(" %.3f %.3f    ", s.auc, s.rmse);
        std::printf("%s%s\n", met ? "met" : "MISSED", exact ? "" : " (service reports differ from the model)");
    }
    std::printf("\ntargets: service fit within 0.01 AUC of the generating model (first two cohorts and the control),\n"
                "and no worse than the defaults (all; 0.002 allowed for sampling noise)\n");
    return all_met ? 0 : 1;
}
