// Corbett and Anderson's (1995) update of the mastery probability, with a forgetting transition. The store
// keeps the value after the transition (the next answer's prior); students are shown the posterior before it,
// held at the value shown before in the direction the answer forbids.
#include "learning/mastery.hpp"

#include <algorithm>
#include <cmath>

namespace practice {

double MasteryModel::observe(double current, Outcome outcome) const
{
    if (outcome == Outcome::correct) {
        double known = current * (1 - slip);
        return known / (known + (1 - current) * guess);
    }
    double known = current * slip;
    return known / (known + (1 - current) * (1 - guess));
}

double MasteryModel::transition(double posterior) const
{
    // Written so that forget = 0 gives exactly the classic posterior + (1 - posterior) * learn.
    return posterior - posterior * forget + (1 - posterior) * learn;
}

double MasteryModel::posterior_of(double after_transition) const
{
    // transition(p) = learn + p * (1 - forget - learn), a straight line in p.
    double slope = 1 - forget - learn;
    if (std::abs(slope) < 1e-9) return after_transition;
    return std::clamp((after_transition - learn) / slope, 0.0, 1.0);
}

double MasteryModel::next(double current, Outcome outcome) const
{
    return transition(observe(current, outcome));
}

double MasteryModel::chance_correct(double current) const
{
    return current * (1 - slip) + (1 - current) * guess;
}

Belief MasteryModel::answer(Belief before, Outcome outcome) const
{
    double posterior = observe(before.kept, outcome);
    return {transition(posterior), shown_after(posterior, before.shown, outcome)};
}

double MasteryModel::replay(std::span<const Outcome> outcomes) const
{
    Belief belief{prior, prior};
    for (Outcome outcome : outcomes)
        belief = answer(belief, outcome);
    return belief.shown;
}

double shown_after(double posterior, double last_shown, Outcome outcome)
{
    return outcome == Outcome::correct ? std::max(posterior, last_shown) : std::min(posterior, last_shown);
}

}  // namespace practice
