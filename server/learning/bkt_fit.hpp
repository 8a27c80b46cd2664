// Fitting a skill's knowledge-tracing parameters to its answer log by expectation-maximisation.
#pragma once

#include "learning/mastery.hpp"

#include <cstddef>
#include <vector>

namespace practice {

/// One student's answers on one skill, oldest first.
using AnswerSequence = std::vector<Outcome>;

enum class Forgetting { fitted, none };

/// The range a fitted value may take. A fit that runs into a bound is one the answers cannot explain with
/// plausible students; the bounds keep what a few unusual accounts can do to everyone else's values small.
struct ParameterBounds {
    double prior_max = 0.95;
    double learn_max = 0.5;
    double forget_max = 0.1;
    double guess_max = 0.4;
    double slip_max = 0.4;
};

struct FitSettings {
    /// Fewer answers than this (counted with the fit's weights: no student beyond the median count), or fewer
    /// students, and the skill keeps the defaults: with less data the fitted guess and slip swing by more than
    /// the defaults are likely to be off (see server/README.md).
    std::size_t min_answers = 200;
    std::size_t min_students = 10;
    Forgetting forgetting = Forgetting::fitted;
    ParameterBounds bounds;
    int max_iterations = 300;
    /// EM stops once an iteration raises the log-likelihood per answer by less than this.
    double tolerance = 1e-7;
};

struct FitResult {
    MasteryModel model;
    std::size_t answers = 0;
    std::size_t students = 0;
    bool fitted = false;  // false: too little data, `model` is the defaults
    double log_likelihood = 0;  // with each student weighted as the fit weighs them
    int iterations = 0;
};

/// Log-likelihood of the answers under `model`.
[[nodiscard]] double log_likelihood(MasteryModel const& model, std::vector<AnswerSequence> const& sequences);

/// Baum-Welch for the two-state model from several starting points, keeping the most likely result. A student
/// with more answers than the cohort's median weighs as much as one with the median, no more, so a few heavy
/// accounts cannot outvote the rest; every value stays within `settings.bounds`. `defaults` come back unchanged
/// when data are too few.
[[nodiscard]] FitResult fit_skill(std::vector<AnswerSequence> const& sequences, MasteryModel const& defaults,
                                  FitSettings const& settings = {});

}  // namespace practice
