// Baum-Welch for the two-state knowledge-tracing model: states "not known" (0) and "known" (1); transitions
// learn (0 -> 1) and forget (1 -> 0) at each opportunity; a correct answer with chance guess in state 0 and
// 1 - slip in state 1. Forward and backward passes are scaled per step, so long sequences do not underflow.
#include "bkt_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace practice {

namespace {

// Open bounds keep every answer possible in both states, so one surprising answer never pins mastery at 0 or 1;
// the guess and slip ceiling keeps "known" the state that answers right.
constexpr double min_probability = 1e-3;
constexpr double max_probability = 1 - 1e-3;
constexpr double max_fitted_guess_or_slip = 0.49;
static_assert(max_fitted_guess_or_slip < max_guess_or_slip);

using Pair = std::array<double, 2>;

// Expected counts over all sequences, gathered in the E-step.
struct Counts {
    double first_known = 0;
    double sequences = 0;
    Pair from{};          // time in each state before a transition
    double learned = 0;   // 0 -> 1
    double forgotten = 0; // 1 -> 0
    Pair in_state{};      // time in each state at an answer
    double correct_unknown = 0;
    double wrong_known = 0;
    double log_likelihood = 0;
};

Pair emission(const MasteryModel& m, Outcome outcome) {
    return outcome == Outcome::correct ? Pair{m.guess, 1 - m.slip} : Pair{1 - m.guess, m.slip};
}

// Scaled forward pass; `alpha[t]` is P(state at t | answers up to t). Returns the log-likelihood.
double forward(const MasteryModel& m, const AnswerSequence& answers, std::vector<Pair>& alpha,
               std::vector<double>& scale) {
    alpha.resize(answers.size());
    scale.resize(answers.size());
    Pair belief{1 - m.prior, m.prior};
    double log_likelihood = 0;
    for (std::size_t t = 0; t < answers.size(); ++t) {
        Pair e = emission(m, answers[t]);
        Pair joint{belief[0] * e[0], belief[1] * e[1]};
        scale[t] = joint[0] + joint[1];
        alpha[t] = {joint[0] / scale[t], joint[1] / scale[t]};
        log_likelihood += std::log(scale[t]);
        belief = {alpha[t][0] * (1 - m.learn) + alpha[t][1] * m.forget,
                  alpha[t][0] * m.learn + alpha[t][1] * (1 - m.forget)};
    }
    return log_likelihood;
}

void accumulate(const MasteryModel& m, const AnswerSequence& answers, Counts& counts, std::vector<Pair>& alpha,
                std::vector<double>& scale, std::vector<Pair>& beta) {
    if (answers.empty()) return;
    counts.log_likelihood += forward(m, answers, alpha, scale);
    const std::array<Pair, 2> move{Pair{1 - m.learn, m.learn}, Pair{m.forget, 1 - m.forget}};
    std::size_t last = answers.size() - 1;
    beta.resize(answers.size());
    beta[last] = {1, 1};
    for (std::size_t t = last; t-- > 0;) {
        Pair e = emission(m, answers[t + 1]);
        for (int i = 0; i < 2; ++i)
            beta[t][i] = (move[i][0] * e[0] * beta[t + 1][0] + move[i][1] * e[1] * beta[t + 1][1]) / scale[t + 1];
    }
    for (std::size_t t = 0; t <= last; ++t) {
        Pair gamma{alpha[t][0] * beta[t][0], alpha[t][1] * beta[t][1]};
        double total = gamma[0] + gamma[1];
        gamma = {gamma[0] / total, gamma[1] / total};
        if (t == 0) counts.first_known += gamma[1];
        counts.in_state[0] += gamma[0];
        counts.in_state[1] += gamma[1];
        if (answers[t] == Outcome::correct) counts.correct_unknown += gamma[0];
        else counts.wrong_known += gamma[1];
        if (t == last) continue;
        Pair e = emission(m, answers[t + 1]);
        double norm = scale[t + 1];
        counts.from[0] += gamma[0];
        counts.from[1] += gamma[1];
        counts.learned += alpha[t][0] * move[0][1] * e[1] * beta[t + 1][1] / norm;
        counts.forgotten += alpha[t][1] * move[1][0] * e[0] * beta[t + 1][0] / norm;
    }
    counts.sequences += 1;
}

double ratio(double part, double whole, double fallback) { return whole > 0 ? part / whole : fallback; }

MasteryModel maximise(const Counts& c, const MasteryModel& previous, Forgetting forgetting) {
    auto clamp = [](double value, double high) { return std::clamp(value, min_probability, high); };
    MasteryModel next;
    next.prior = clamp(ratio(c.first_known, c.sequences, previous.prior), max_probability);
    next.learn = std::clamp(ratio(c.learned, c.from[0], previous.learn), 0.0, max_probability);
    next.forget = forgetting == Forgetting::none
                      ? 0
                      : std::clamp(ratio(c.forgotten, c.from[1], previous.forget), 0.0, max_probability);
    next.guess = clamp(ratio(c.correct_unknown, c.in_state[0], previous.guess), max_fitted_guess_or_slip);
    next.slip = clamp(ratio(c.wrong_known, c.in_state[1], previous.slip), max_fitted_guess_or_slip);
    return next;
}

FitResult run_em(const std::vector<AnswerSequence>& sequences, MasteryModel model, std::size_t answers,
                 const FitSettings& settings) {
    std::vector<Pair> alpha, beta;
    std::vector<double> scale;
    double previous = -std::numeric_limits<double>::infinity();
    FitResult result;
    for (int iteration = 1; iteration <= settings.max_iterations; ++iteration) {
        Counts counts;
        for (const auto& sequence : sequences) accumulate(model, sequence, counts, alpha, scale, beta);
        result = {model, answers, 0, true, counts.log_likelihood, iteration};
        if ((counts.log_likelihood - previous) / static_cast<double>(answers) < settings.tolerance) break;
        previous = counts.log_likelihood;
        model = maximise(counts, model, settings.forgetting);
    }
    return result;
}

}  // namespace

double log_likelihood(const MasteryModel& model, const std::vector<AnswerSequence>& sequences) {
    std::vector<Pair> alpha;
    std::vector<double> scale;
    double total = 0;
    for (const auto& sequence : sequences) total += forward(model, sequence, alpha, scale);
    return total;
}

FitResult fit_skill(const std::vector<AnswerSequence>& sequences, const MasteryModel& defaults,
                    const FitSettings& settings) {
    std::size_t answers = 0, students = 0;
    for (const auto& sequence : sequences) {
        answers += sequence.size();
        students += sequence.empty() ? 0 : 1;
    }
    if (answers < settings.min_answers || students < settings.min_students)
        return {defaults, answers, students, false, log_likelihood(defaults, sequences), 0};

    // EM finds a local optimum; a few spread-out starts (slow and fast learners, low and high guessing) and
    // the defaults find the global one on every cohort we simulate.
    double start_forget = settings.forgetting == Forgetting::none ? 0 : 0.05;
    const MasteryModel starts[] = {
        {defaults.prior, defaults.learn, start_forget, defaults.guess, defaults.slip},
        {0.3, 0.05, start_forget, 0.3, 0.05},
        {0.5, 0.3, start_forget, 0.1, 0.2},
        {0.05, 0.1, start_forget, 0.25, 0.25},
    };
    FitResult best;
    best.log_likelihood = -std::numeric_limits<double>::infinity();
    for (const auto& start : starts) {
        MasteryModel bounded = start;
        bounded.guess = std::min(bounded.guess, max_fitted_guess_or_slip);
        bounded.slip = std::min(bounded.slip, max_fitted_guess_or_slip);
        auto result = run_em(sequences, bounded, answers, settings);
        if (result.log_likelihood > best.log_likelihood) best = result;
    }
    best.students = students;
    return best;
}

}  // namespace practice
