// Fitting a skill's knowledge-tracing parameters to its answer log by expectation-maximisation.
#pragma once

#include "mastery.hpp"

#include <cstddef>
#include <vector>

namespace practice {

/// One student's answers on one skill, oldest first.
using AnswerSequence = std::vector<Outcome>;

enum class Forgetting { fitted, none };

struct FitSettings {
    /// Fewer answers than this, or fewer students, and the skill keeps the defaults: with less data the
    /// fitted guess and slip swing by more than the defaults are likely to be off (see server/README.md).
    std::size_t min_answers = 200;
    std::size_t min_students = 10;
    Forgetting forgetting = Forgetting::fitted;
    int max_iterations = 300;
    /// EM stops once an iteration raises the log-likelihood per answer by less than this.
    double tolerance = 1e-7;
};

struct FitResult {
    MasteryModel model;
    std::size_t answers = 0;
    std::size_t students = 0;
    bool fitted = false;  // false: too little data, `model` is the defaults
    double log_likelihood = 0;
    int iterations = 0;
};

/// Log-likelihood of the answers under `model`.
[[nodiscard]] double log_likelihood(const MasteryModel& model, const std::vector<AnswerSequence>& sequences);

/// Baum-Welch for the two-state model from several starting points, keeping the most likely result.
/// Guess and slip are held below max_guess_or_slip; `defaults` come back unchanged when data are too few.
[[nodiscard]] FitResult fit_skill(const std::vector<AnswerSequence>& sequences, const MasteryModel& defaults,
                                  const FitSettings& settings = {});

}  // namespace practice
