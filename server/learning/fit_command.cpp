// The fit subcommand on an open store: one or two lines per skill on stdout.
#include "learning/fit_command.hpp"

#include "learning/learning.hpp"

#include <cstdio>
#include <string>

namespace practice {

namespace {

// Fits the logged skills of an open store and reports the outcome as tab-separated text.
// run_fit_command calls fit_all_skills with the default model and settings, then passes each
// result to print_fit, which writes one line for a skill on the defaults and two for a fitted one.
// Results go to stdout, errors and notes to stderr, so the output can be piped.
void print_fit(SkillFit const& skill)
{
    FitResult const& fit = skill.fit;
    if (!fit.fitted) {
        std::printf("%s\tdefaults\tanswers=%zu\tstudents=%zu\n", skill.skill_name.c_str(), fit.answers, fit.students);
        return;
    }
    MasteryModel const& m = fit.model;
    // Only an installed set gets a version, so 0 on a fitted skill means nothing was written.
    std::string version = skill.version == 0 ? "dry-run" : "version=" + std::to_string(skill.version);
    std::printf("%s\t%s\tprior=%.4f\tlearn=%.4f\tforget=%.4f\tguess=%.4f\tslip=%.4f\tanswers=%zu\tstudents=%zu\n",
                skill.skill_name.c_str(), version.c_str(), m.prior, m.learn, m.forget, m.guess, m.slip, fit.answers,
                fit.students);
    Movement const& moves = skill.moves;
    std::printf("%s\tstored\tmedian=%.4f->%.4f\tlargest_drop=%.4f\tlargest_rise=%.4f\tfalling=%zu/%zu\n",
                skill.skill_name.c_str(), moves.median_before, moves.median_after, moves.largest_drop,
                moves.largest_rise, moves.falling, moves.students);
}

}  // namespace

int run_fit_command(Store& store, bool dry_run)
{
    auto fits = fit_all_skills(store, MasteryModel{}, FitSettings{}, unix_now(),
                               dry_run ? FitWrite::dry_run : FitWrite::install);
    if (!fits) {
        std::fprintf(stderr, "brisvane-practice fit: %s\n", fits.error().message.c_str());
        return 1;
    }
    if (fits->empty()) std::fprintf(stderr, "brisvane-practice fit: no answers logged yet; nothing to fit\n");
    for (auto const& skill : *fits)
        print_fit(skill);
    // Flushed first so that the results come before the dry-run note when both streams share a
    // terminal or file.
    std::fflush(stdout);
    if (dry_run && !fits->empty()) std::fprintf(stderr, "brisvane-practice fit: dry run; nothing written\n");
    return 0;
}

}  // namespace practice
