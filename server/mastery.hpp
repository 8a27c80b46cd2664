// Bayesian Knowledge Tracing: the mastery estimate of one student on one skill.
#pragma once

namespace practice {

enum class Outcome { incorrect, correct };

struct MasteryModel {
    double prior = 0.1;  // P(L0): mastery before any reported outcome
    double learn = 0.15; // P(T): chance of learning at each opportunity
    double guess = 0.2;  // P(G): correct answer without mastery
    double slip = 0.1;   // P(S): wrong answer despite mastery

    /// Mastery after observing `outcome` given mastery `current`: posterior, then learning transition.
    [[nodiscard]] double next(double current, Outcome outcome) const;
};

}  // namespace practice
