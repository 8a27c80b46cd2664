// Baum-Welch for the two-state knowledge-tracing model: states "not known" (0) and "known" (1); transitions
// learn (0 -> 1) and forget (1 -> 0) at each opportunity; a correct answer with chance guess in state 0 and
// 1 - slip in state 1. Forward and backward passes are scaled per step, so long sequences do not underflow.
#include "learning/bkt_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace practice {

namespace {

// Open bounds keep every answer possible in both states, so one surprising answer never pins mastery at 0 or 1;
// the guess and slip ceiling keeps "known" the state that answers right.
constexpr double min_probability = 1e-3;
constexpr double max_fitted_guess_or_slip = 0.49;
static_assert(max_fitted_guess_or_slip < max_guess_or_slip);

using Pair = std::array<double, 2>;

// Expected counts over all sequences, gathered in the E-step.
struct Counts {
    double first_known = 0;
    double sequences = 0;
    Pair from{};  // time in each state before a transition
    double learned = 0;  // 0 -> 1
    double forgotten = 0;  // 1 -> 0
    Pair in_state{};  // time in each state at an answer
    double correct_unknown = 0;
    double wrong_known = 0;
    double log_likelihood = 0;
};

Pair emission(MasteryModel const& m, Outcome outcome)
{
    return outcome == Outcome::correct ? Pair{m.guess, 1 - m.slip} : Pair{1 - m.guess, m.slip};
}

// Scaled forward pass; `alpha[t]` is P(state at t | answers up to t). Returns the log-likelihood.
double forward(MasteryModel const& m, AnswerSequence const& answers, std::vector<Pair>& alpha,
               std::vector<double>& scale)
{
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

// Adds one student's expected counts, each scaled by `weight`.
void accumulate(MasteryModel const& m, AnswerSequence const& answers, double weight, Counts& counts,
                std::vector<Pair>& alpha, std::vector<double>& scale, std::vector<Pair>& beta)
{
    if (answers.empty()) return;
    counts.log_likelihood += weight * forward(m, answers, alpha, scale);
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
        gamma = {weight * gamma[0] / total, weight * gamma[1] / total};
        if (t == 0) counts.first_known += gamma[1];
        counts.in_state[0] += gamma[0];
        counts.in_state[1] += gamma[1];
        if (answers[t] == Outcome::correct)
            counts.correct_unknown += gamma[0];
        else
            counts.wrong_known += gamma[1];
        if (t == last) continue;
        Pair e = emission(m, answers[t + 1]);
        double norm = scale[t + 1];
        counts.from[0] += gamma[0];
        counts.from[1] += gamma[1];
        counts.learned += weight * alpha[t][0] * move[0][1] * e[1] * beta[t + 1][1] / norm;
        counts.forgotten += weight * alpha[t][1] * move[1][0] * e[0] * beta[t + 1][0] / norm;
    }
    counts.sequences += weight;
}

double ratio(double part, double whole, double fallback)
{
    return whole > 0 ? part / whole : fallback;
}

MasteryModel bounded(MasteryModel m, FitSettings const& settings)
{
    ParameterBounds const& b = settings.bounds;
    m.prior = std::clamp(m.prior, min_probability, b.prior_max);
    m.learn = std::clamp(m.learn, 0.0, b.learn_max);
    m.forget = settings.forgetting == Forgetting::none ? 0 : std::clamp(m.forget, 0.0, b.forget_max);
    m.guess = std::clamp(m.guess, min_probability, std::min(b.guess_max, max_fitted_guess_or_slip));
    m.slip = std::clamp(m.slip, min_probability, std::min(b.slip_max, max_fitted_guess_or_slip));
    return m;
}

// The M-step: each value is re-estimated on its own and then held within the bounds. The counts are separate
// for each value, so this is the most likely set within the bounds given the E-step's state estimates.
MasteryModel maximise(Counts const& c, MasteryModel const& previous, FitSettings const& settings)
{
    return bounded({ratio(c.first_known, c.sequences, previous.prior), ratio(c.learned, c.from[0], previous.learn),
                    ratio(c.forgotten, c.from[1], previous.forget),
                    ratio(c.correct_unknown, c.in_state[0], previous.guess),
                    ratio(c.wrong_known, c.in_state[1], previous.slip)},
                   settings);
}

// Each student's weight: 1 up to the median count of answers, beyond it the median over their count. With an
// even number of students the lower of the two middle counts is the median, so heavy accounts need a strict
// majority to weigh fully.
std::vector<double> student_weights(std::vector<AnswerSequence> const& sequences)
{
    std::vector<std::size_t> lengths;
    for (auto const& sequence : sequences)
        if (!sequence.empty()) lengths.push_back(sequence.size());
    std::vector<double> weights(sequences.size(), 1.0);
    if (lengths.empty()) return weights;
    auto middle = lengths.begin() + static_cast<std::ptrdiff_t>((lengths.size() - 1) / 2);
    std::nth_element(lengths.begin(), middle, lengths.end());
    double median = static_cast<double>(*middle);
    for (std::size_t s = 0; s < sequences.size(); ++s)
        if (static_cast<double>(sequences[s].size()) > median)
            weights[s] = median / static_cast<double>(sequences[s].size());
    return weights;
}

double weighted_answers(std::vector<AnswerSequence> const& sequences, std::vector<double> const& weights)
{
    double total = 0;
    for (std::size_t s = 0; s < sequences.size(); ++s)
        total += weights[s] * static_cast<double>(sequences[s].size());
    return total;
}

FitResult run_em(std::vector<AnswerSequence> const& sequences, std::vector<double> const& weights, MasteryModel model,
                 std::size_t answers, FitSettings const& settings)
{
    std::vector<Pair> alpha, beta;
    std::vector<double> scale;
    double const weighted = weighted_answers(sequences, weights);
    double previous = -std::numeric_limits<double>::infinity();
    FitResult result;
    for (int iteration = 1; iteration <= settings.max_iterations; ++iteration) {
        Counts counts;
        for (std::size_t s = 0; s < sequences.size(); ++s)
            accumulate(model, sequences[s], weights[s], counts, alpha, scale, beta);
        result = {model, answers, 0, true, counts.log_likelihood, iteration};
        if ((counts.log_likelihood - previous) / weighted < settings.tolerance) break;
        previous = counts.log_likelihood;
        model = maximise(counts, model, settings);
    }
    return result;
}

}  // namespace

double log_likelihood(MasteryModel const& model, std::vector<AnswerSequence> const& sequences)
{
    std::vector<Pair> alpha;
    std::vector<double> scale;
    double total = 0;
    for (auto const& sequence : sequences)
        total += forward(model, sequence, alpha, scale);
    return total;
}

FitResult fit_skill(std::vector<AnswerSequence> const& sequences, MasteryModel const& defaults,
                    FitSettings const& settings)
{
    std::size_t answers = 0, students = 0;
    for (auto const& sequence : sequences) {
        answers += sequence.size();
        students += sequence.empty() ? 0 : 1;
    }
    // The answer threshold counts answers as the fit weighs them, so one account's long run cannot make up
    // for the answers the other students have not given.
    auto const weights = student_weights(sequences);
    if (weighted_answers(sequences, weights) < static_cast<double>(settings.min_answers)
        || students < settings.min_students)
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
    for (auto const& start : starts) {
        auto result = run_em(sequences, weights, bounded(start, settings), answers, settings);
        if (result.log_likelihood > best.log_likelihood) best = result;
    }
    best.students = students;
    return best;
}

}  // namespace practice
