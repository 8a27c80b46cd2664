// Knowledge tracing: the mastery estimate of one student on one skill, a two-state hidden Markov model.
#pragma once

#include <span>

namespace practice {

enum class Outcome { incorrect, correct };

/// Guess and slip stay below this so that a right answer always raises the belief in mastery and a wrong
/// one lowers it; at or above it the "known" state would explain wrong answers better than right ones.
inline constexpr double max_guess_or_slip = 0.5;

struct MasteryModel {
    double prior = 0.1;  // P(L0): mastery before any reported outcome
    double learn = 0.15; // P(T): chance of learning at each opportunity
    double forget = 0;   // P(F): chance of losing mastery at each opportunity
    double guess = 0.2;  // P(G): correct answer without mastery
    double slip = 0.1;   // P(S): wrong answer despite mastery

    /// Mastery after observing `outcome` given mastery `current`: posterior, then the learning and
    /// forgetting transition.
    [[nodiscard]] double next(double current, Outcome outcome) const;
    /// Chance of a correct answer when mastery is `current`.
    [[nodiscard]] double chance_correct(double current) const;
    /// Mastery after the whole sequence, starting from the prior.
    [[nodiscard]] double replay(std::span<const Outcome> outcomes) const;
};

}  // namespace practice
