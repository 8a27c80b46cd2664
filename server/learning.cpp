// The fit behind `brisvane-practice fit`: read each skill's log, run EM outside any write transaction, then
// install every fitted set at once.
#include "learning.hpp"

namespace practice {

// Turns the answer log into fitted parameters per skill and works out mastery by replaying
// answers. fit_all_skills reads one skill's log at a time, splits it into one sequence per student
// and fits it; only after the last skill does it install the fitted sets together. Both walks over
// a log start a new student whenever the account differs from the row before, so rows must come
// grouped by account and in answer order.
std::vector<AnswerSequence> sequences_by_student(const std::vector<LoggedAnswer>& log) {
    std::vector<AnswerSequence> sequences;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == 0 || log[i].account != log[i - 1].account) sequences.emplace_back();
        sequences.back().push_back(log[i].outcome);
    }
    return sequences;
}

// Each result is the input to the next answer, starting from the prior.
std::vector<std::pair<AccountId, double>> replay_log(const MasteryModel& model, const std::vector<LoggedAnswer>& log) {
    std::vector<std::pair<AccountId, double>> mastery;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == 0 || log[i].account != log[i - 1].account) mastery.emplace_back(log[i].account, model.prior);
        mastery.back().second = model.next(mastery.back().second, log[i].outcome);
    }
    return mastery;
}

StoreResult<std::vector<SkillFit>> fit_all_skills(Store& store, const MasteryModel& defaults,
                                                  const FitSettings& settings, std::int64_t now) {
    auto skills = store.logged_skills();
    if (!skills) return std::unexpected(skills.error());
    std::vector<SkillFit> fits;
    std::vector<SkillParameters> sets;
    for (const auto& skill : *skills) {
        auto log = store.answer_log(skill);
        if (!log) return std::unexpected(log.error());
        auto fit = fit_skill(sequences_by_student(*log), defaults, settings);
        if (fit.fitted)
            sets.push_back({skill, 0, fit.model, static_cast<std::int64_t>(fit.answers), now});
        fits.push_back({skill, fit, 0});
    }
    auto stored = store.install_parameters(sets);
    if (!stored) return std::unexpected(stored.error());
    // A skill that kept the defaults has no set here, so its version stays 0.
    for (const auto& set : *stored) {
        for (auto& fit : fits) {
            if (fit.skill_name == set.skill_name) fit.version = set.version;
        }
    }
    return fits;
}

}  // namespace practice
