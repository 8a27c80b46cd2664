// Learning from the answer log: per-skill parameter fits and the replay that recomputes mastery with them.
#pragma once

#include "learning/bkt_fit.hpp"
#include "store/store.hpp"

#include <utility>
#include <vector>

namespace practice {

/// The log's answers grouped per student, each student's oldest first (the log comes ordered that way).
[[nodiscard]] std::vector<AnswerSequence> sequences_by_student(std::vector<LoggedAnswer> const& log);

/// Each student's state after replaying their answers in `log` (ordered by student, then sequence).
[[nodiscard]] std::vector<std::pair<AccountId, Belief>> replay_log(MasteryModel const& model,
                                                                   std::vector<LoggedAnswer> const& log);

/// One student's skills with the kept mastery, the learning and forgetting of each skill's newest parameter
/// set ($1 and $2 when it has none) and the value last shown (NULL for a skill last answered before the service
/// kept it); $3 is the account. Written for both stores' placeholder syntax.
inline constexpr char const* list_skills_sql
    = "SELECT s.skill_name, s.mastery, s.attempts, COALESCE(p.learn, $1), COALESCE(p.forget, $2), s.shown "
      "FROM skills s "
      "LEFT JOIN skill_parameters p ON p.skill_name = s.skill_name AND p.version = "
      "(SELECT MAX(version) FROM skill_parameters WHERE skill_name = s.skill_name) "
      "WHERE s.account_id = $3 AND s.attempts > 0 ORDER BY s.id";

/// What a student is shown for a kept mastery value when no shown value is kept (a skill last answered before
/// the service kept one): the posterior it came from under `learn` and `forget`.
[[nodiscard]] double shown_mastery(double kept, double learn, double forget);

/// A stored value falling by more than this counts as a fall in `Movement`.
inline constexpr double notable_fall = 0.1;

/// How a fitted set moves the skill's stored mastery values: each student's stored value against the replay
/// of their logged answers under the set.
struct Movement {
    std::size_t students = 0;  // students with a stored value
    double median_before = 0;
    double median_after = 0;
    double largest_drop = 0;  // 0 when no value falls
    double largest_rise = 0;  // 0 when no value rises
    std::size_t falling = 0;  // values falling by more than notable_fall
};

[[nodiscard]] Movement movement(std::vector<std::pair<AccountId, double>> const& stored,
                                std::vector<std::pair<AccountId, Belief>> const& replayed);

struct SkillFit {
    std::string skill_name;
    FitResult fit;
    std::int64_t version = 0;  // the stored set; 0 when the skill kept the defaults or nothing was written
    Movement moves;  // for a fitted skill; measured before the set is installed
};

enum class FitWrite { install, dry_run };

/// Fits every logged skill and measures how each fitted set would move the stored values; with
/// FitWrite::install it then installs a new parameter set for each skill with enough answers (replaying its
/// log in the same transaction). Returns one entry per skill, in name order. A dry run writes nothing.
[[nodiscard]] StoreResult<std::vector<SkillFit>> fit_all_skills(Store& store, MasteryModel const& defaults,
                                                                FitSettings const& settings, std::int64_t now,
                                                                FitWrite write = FitWrite::install);

}  // namespace practice
