// Knowledge tracing: the mastery estimate of one student on one skill, a two-state hidden Markov model.
#pragma once

#include <span>

namespace practice {

enum class Outcome { incorrect, correct };

/// Guess and slip stay below this so that a right answer always raises the belief in mastery and a wrong
/// one lowers it; at or above it the "known" state would explain wrong answers better than right ones.
inline constexpr double max_guess_or_slip = 0.5;

/// One student's state on one skill.
struct Belief {
    double kept = 0;  // mastery after the learning step: the next answer's prior, what the model goes on from
    double shown = 0;  // the value last shown to the student
};

struct MasteryModel {
    double prior = 0.1;  // P(L0): mastery before any reported outcome
    double learn = 0.15;  // P(T): chance of learning at each opportunity
    double forget = 0;  // P(F): chance of losing mastery at each opportunity
    double guess = 0.2;  // P(G): correct answer without mastery
    double slip = 0.1;  // P(S): wrong answer despite mastery

    /// Chance the skill is known given `outcome`, when mastery before it is `current` (the posterior).
    [[nodiscard]] double observe(double current, Outcome outcome) const;
    /// The learning and forgetting transition from a posterior to mastery before the next answer.
    [[nodiscard]] double transition(double posterior) const;
    /// The posterior a stored `next` value came from: the inverse of `transition`. When learning and forgetting
    /// add up to 1 the transition forgets the posterior, and the stored value is returned as it is.
    [[nodiscard]] double posterior_of(double after_transition) const;
    /// Mastery before the next answer after observing `outcome` given mastery `current`: what the store keeps.
    [[nodiscard]] double next(double current, Outcome outcome) const;
    /// The state after `outcome`: the posterior, shown as `shown_after` holds it, and the learning step kept.
    [[nodiscard]] Belief answer(Belief before, Outcome outcome) const;
    /// Chance of a correct answer when mastery is `current`.
    [[nodiscard]] double chance_correct(double current) const;
    /// The value a student is shown after the whole sequence, starting from the prior (the prior for no
    /// answers): each answer's posterior held by `shown_after`.
    [[nodiscard]] double replay(std::span<const Outcome> outcomes) const;
};

/// The value shown after an answer whose posterior is `posterior`, when `last_shown` was shown before it: the
/// posterior, but never above `last_shown` after a wrong answer nor below it after a right one. The learning
/// step can lift the next prior above what a wrong answer then brings the posterior down to, so a run of
/// misses would otherwise show a slowly rising value.
[[nodiscard]] double shown_after(double posterior, double last_shown, Outcome outcome);

}  // namespace practice
