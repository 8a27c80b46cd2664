// Learning from the answer log: per-skill parameter fits and the replay that recomputes mastery with them.
#pragma once

#include "bkt_fit.hpp"
#include "store.hpp"

#include <utility>
#include <vector>

namespace practice {

/// The log's answers grouped per student, each student's oldest first (the log comes ordered that way).
[[nodiscard]] std::vector<AnswerSequence> sequences_by_student(const std::vector<LoggedAnswer>& log);

/// Each student's mastery after replaying their answers in `log` (ordered by student, then sequence).
[[nodiscard]] std::vector<std::pair<AccountId, double>> replay_log(const MasteryModel& model,
                                                                   const std::vector<LoggedAnswer>& log);

struct SkillFit {
    std::string skill_name;
    FitResult fit;
    std::int64_t version = 0;  // the stored set; 0 when the skill kept the defaults
};

/// Fits every logged skill, installs a new parameter set for each skill with enough answers (replaying its
/// log in the same transaction) and returns one entry per skill, in name order.
[[nodiscard]] StoreResult<std::vector<SkillFit>> fit_all_skills(Store& store, const MasteryModel& defaults,
                                                                const FitSettings& settings, std::int64_t now);

}  // namespace practice
