// Corbett and Anderson's (1995) update of the mastery probability.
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
    return posterior + (1 - posterior) * learn;
}

}  // namespace practice
