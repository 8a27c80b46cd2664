// The fit behind `brisvane-practice fit`: read each skill's log, run EM outside any write transaction, then
// install every fitted set at once.
#include "learning/learning.hpp"

#include <algorithm>
#include <unordered_map>

namespace practice {

// Fits each logged skill and measures how the new parameters shift the mastery already stored. For
// a skill with enough data, fit_all_skills replays its log with the fitted model and hands
// movement the stored and replayed values to compare. Installing comes last, after every skill has
// been read and fitted, so an error while reading leaves nothing installed. The log must be
// grouped by account with answers in order, because a change of account starts a new student.
std::vector<AnswerSequence> sequences_by_student(std::vector<LoggedAnswer> const& log)
{
    std::vector<AnswerSequence> sequences;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == 0 || log[i].account != log[i - 1].account) sequences.emplace_back();
        sequences.back().push_back(log[i].outcome);
    }
    return sequences;
}

// The belief after one answer is the input to the next, starting with both parts at the prior.
// Accounts A, A, B give two entries; A, B, A would give three.
std::vector<std::pair<AccountId, Belief>> replay_log(MasteryModel const& model, std::vector<LoggedAnswer> const& log)
{
    std::vector<std::pair<AccountId, Belief>> students;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == 0 || log[i].account != log[i - 1].account)
            students.emplace_back(log[i].account, Belief{model.prior, model.prior});
        students.back().second = model.answer(students.back().second, log[i].outcome);
    }
    return students;
}

double shown_mastery(double kept, double learn, double forget)
{
    MasteryModel model;
    model.learn = learn;
    model.forget = forget;
    return model.posterior_of(kept);
}

namespace {

// Takes a copy because nth_element reorders it. With an even count, nothing before middle is
// larger than it, so the maximum there is the lower middle: 0.2, 0.8, 0.4, 0.6 gives (0.6 + 0.4) /
// 2 = 0.5.
double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

}  // namespace

Movement movement(std::vector<std::pair<AccountId, double>> const& stored,
                  std::vector<std::pair<AccountId, Belief>> const& replayed)
{
    std::unordered_map<AccountId, double> after;
    for (auto const& [account, belief] : replayed)
        after.emplace(account, belief.kept);
    Movement moves;
    std::vector<double> before_values, after_values;
    // Only accounts with a stored value are compared; a replayed account without one is left out
    // of the medians and counts.
    for (auto const& [account, value] : stored) {
        // A student with a stored value but no logged answer (reports from before the log) keeps the value.
        auto found = after.find(account);
        double next = found == after.end() ? value : found->second;
        before_values.push_back(value);
        after_values.push_back(next);
        moves.largest_drop = std::max(moves.largest_drop, value - next);
        moves.largest_rise = std::max(moves.largest_rise, next - value);
        if (value - next > notable_fall) ++moves.falling;
    }
    moves.students = stored.size();
    moves.median_before = median(std::move(before_values));
    moves.median_after = median(std::move(after_values));
    return moves;
}

StoreResult<std::vector<SkillFit>> fit_all_skills(Store& store, MasteryModel const& defaults,
                                                  FitSettings const& settings, std::int64_t now, FitWrite write)
{
    auto skills = store.logged_skills();
    if (!skills) return std::unexpected(skills.error());
    std::vector<SkillFit> fits;
    std::vector<SkillParameters> sets;
    for (auto const& skill : *skills) {
        auto log = store.answer_log(skill);
        if (!log) return std::unexpected(log.error());
        auto fit = fit_skill(sequences_by_student(*log), defaults, settings);
        Movement moves;
        if (fit.fitted) {
            sets.push_back({skill, 0, fit.model, static_cast<std::int64_t>(fit.answers), now});
            // Read before the install below, so the comparison uses the mastery from before this
            // fit.
            auto stored = store.skill_mastery(skill);
            if (!stored) return std::unexpected(stored.error());
            moves = movement(*stored, replay_log(fit.model, *log));
        }
        fits.push_back({skill, fit, 0, moves});
    }
    // Versions stay 0 on this path, which print_fit shows as a dry run.
    if (write == FitWrite::dry_run) return fits;
    auto stored = store.install_parameters(sets);
    if (!stored) return std::unexpected(stored.error());
    for (auto const& set : *stored) {
        for (auto& fit : fits) {
            if (fit.skill_name == set.skill_name) fit.version = set.version;
        }
    }
    return fits;
}

}  // namespace practice
