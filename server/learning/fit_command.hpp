// `brisvane-practice fit`: fits every skill's parameters from the answer log and replays the stored mastery.
#pragma once

#include "store/store.hpp"

namespace practice {

/// Fits every logged skill in `store` (writing nothing when `dry_run`) and prints one or two lines per skill;
/// the process exit status.
[[nodiscard]] int run_fit_command(Store& store, bool dry_run);

}  // namespace practice
