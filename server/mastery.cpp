// Corbett and Anderson's (1995) update of the mastery probability, with a forgetting transition.
#include "mastery.hpp"

namespace practice {

double MasteryModel::next(double current, Outcome outcome) const {
    double posterior = 0;
    if (outcome == Outcome::correct) {
        double known = current * (1 - slip);
        posterior = known / (known + (1 - current) * guess);
    } else {
        double known = current * slip;
        posterior = known / (known + (1 - current) * (1 - guess));
    }
    // Written so that forget = 0 gives exactly the classic posterior + (1 - posterior) * learn.
    return posterior - posterior * forget + (1 - posterior) * learn;
}

double MasteryModel::chance_correct(double current) const {
    return current * (1 - slip) + (1 - current) * guess;
}

double MasteryModel::replay(std::span<const Outcome> outcomes) const {
    double mastery = prior;
    for (Outcome outcome : outcomes) mastery = next(mastery, outcome);
    return mastery;
}

}  // namespace practice
