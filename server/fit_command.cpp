// The fit subcommand: same storage options as the service, one line per skill on stdout.
#include "fit_command.hpp"

#include "bearer.hpp"
#include "learning.hpp"
#include "options.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace practice {

namespace {

// Turns the arguments after the subcommand into options, opens the one store they select, has
// fit_all_skills fit over it and prints what comes back. Each step returns either its value or an
// error, and run_fit_command stops at the first error, so a bad option is reported before storage
// is touched. Result lines go to stdout and notes and errors to stderr, which keeps the
// tab-separated output fit for piping.
constexpr const char* fit_usage = R"(Usage: brisvane-practice fit [--dry-run] [--data-dir DIR | --database URL]

Fits each skill's knowledge-tracing parameters (prior, learn, forget, guess,
slip) to the answer log by expectation-maximisation, stores them as the skill's
next parameter set and recomputes every stored mastery value of the skill by
replaying the log with them, in one transaction. A running service on the same
storage uses the new sets from its next report on.

A student with more answers on a skill than the skill's median student weighs
as much as the median student, no more; fitted values stay within prior <= 0.95,
learn <= 0.5, forget <= 0.1, guess <= 0.4, slip <= 0.4. A skill with fewer than
200 answers or fewer than 10 students keeps the service's --bkt-* defaults.

Prints two lines per fitted skill, tab-separated: the set, then how the skill's
stored values move (median before and after, the largest drop and rise, and how
many of the students' values fall by more than 0.1); one line per skill that
keeps the defaults:
  SKILL  version=N  prior=P  learn=P  forget=P  guess=P  slip=P  answers=N  students=N
  SKILL  stored  median=P->P  largest_drop=P  largest_rise=P  falling=N/N
  SKILL  defaults  answers=N  students=N

Options:
  --dry-run              fit and print, but write nothing; "dry-run" in place of version=N
  --data-dir DIR         the service's SQLite data directory (default as for the service)
  --database URL         the service's PostgreSQL database, postgresql://...
  --help                 show this text
)";

// With both storage fields unset the default data directory is used; parse_fit_options never
// returns them both set.
struct FitOptions {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> database_url;
    bool dry_run = false;
    bool help = false;
};

// Walks the arguments left to right, taking a value either as "--data-dir DIR" or as
// "--data-dir=DIR". A repeated option replaces its earlier value.
std::expected<FitOptions, std::string> parse_fit_options(std::span<char* const> args) {
    FitOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        // Returns at once, so arguments after --help go unchecked, while a bad one before it is
        // still an error.
        if (name == "--help" || name == "-h") {
            options.help = true;
            return options;
        }
        // Compared before the split at '=', so the flag takes no value: "--dry-run=1" falls
        // through and is refused as an unknown option.
        if (name == "--dry-run") {
            options.dry_run = true;
            continue;
        }
        std::optional<std::string> value;
        // Splits at the first '=' only: "--data-dir=/a=b" gives the name "--data-dir" and the
        // value "/a=b".
        if (auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // The name is checked before the value, so a mistyped option at the end is called unknown
        // rather than short of a value.
        if (name != "--data-dir" && name != "--database") return std::unexpected("unknown option \"" + name + "\"");
        if (!value && i + 1 >= args.size()) return std::unexpected(name + " expects a value");
        // Advancing i here keeps the loop from reading the value as an option of its own.
        if (!value) value = args[++i];
        if (name == "--data-dir") {
            if (value->empty()) return std::unexpected(std::string("--data-dir expects a directory"));
            options.data_dir = *value;
        } else {
            if (!value->starts_with("postgresql://") && !value->starts_with("postgres://"))
                return std::unexpected(std::string("--database expects a postgresql:// URL"));
            options.database_url = *value;
        }
    }
    // Checked after the loop, so the conflict is found in whichever order the two were given.
    if (options.data_dir && options.database_url)
        return std::unexpected(std::string("give --data-dir or --database, not both"));
    return options;
}

// A database URL takes precedence; otherwise the given or default directory is opened as SQLite.
// Store errors are reduced to their message text.
std::expected<std::unique_ptr<Store>, std::string> open_fit_store(const FitOptions& options) {
    if (options.database_url) {
        auto store = open_postgres_store(*options.database_url);
        if (!store) return std::unexpected(store.error().message);
        return std::move(*store);
    }
    auto dir = options.data_dir ? std::expected<std::filesystem::path, std::string>(*options.data_dir)
                                : default_data_dir();
    if (!dir) return std::unexpected(dir.error());
    // A fit has nothing to read in a directory the service never used; refuse rather than make a database.
    if (!std::filesystem::exists(*dir / "practice.db"))
        return std::unexpected("no practice database in " + dir->string());
    auto store = open_sqlite_store(*dir);
    if (!store) return std::unexpected(store.error().message);
    return std::move(*store);
}

// A skill that kept the defaults gets one line and returns early; a fitted one gets its
// parameters, then the movement of its stored values.
void print_fit(const SkillFit& skill) {
    const FitResult& fit = skill.fit;
    if (!fit.fitted) {
        std::printf("%s\tdefaults\tanswers=%zu\tstudents=%zu\n", skill.skill_name.c_str(), fit.answers, fit.students);
        return;
    }
    const MasteryModel& m = fit.model;
    // Version 0 stands for a set that was not stored: 0 prints "dry-run", 3 prints "version=3".
    std::string version = skill.version == 0 ? "dry-run" : "version=" + std::to_string(skill.version);
    std::printf("%s\t%s\tprior=%.4f\tlearn=%.4f\tforget=%.4f\tguess=%.4f\tslip=%.4f\tanswers=%zu\tstudents=%zu\n",
                skill.skill_name.c_str(), version.c_str(), m.prior, m.learn, m.forget, m.guess, m.slip, fit.answers,
                fit.students);
    const Movement& moves = skill.moves;
    std::printf("%s\tstored\tmedian=%.4f->%.4f\tlargest_drop=%.4f\tlargest_rise=%.4f\tfalling=%zu/%zu\n",
                skill.skill_name.c_str(), moves.median_before, moves.median_after, moves.largest_drop,
                moves.largest_rise, moves.falling, moves.students);
}

}  // namespace

// Exit status is 2 for bad arguments, 1 when the store cannot be opened or the fit fails, and 0
// otherwise, including help and an empty log.
int run_fit_command(std::span<char* const> args) {
    auto options = parse_fit_options(args);
    if (!options) {
        std::fprintf(stderr, "brisvane-practice fit: %s\nTry 'brisvane-practice fit --help'.\n",
                     options.error().c_str());
        return 2;
    }
    // Answered before the store is opened, so help works without any storage.
    if (options->help) {
        std::fputs(fit_usage, stdout);
        return 0;
    }
    auto store = open_fit_store(*options);
    if (!store) {
        std::fprintf(stderr, "brisvane-practice fit: %s\n", store.error().c_str());
        return 1;
    }
    auto fits = fit_all_skills(**store, MasteryModel{}, FitSettings{}, unix_now(),
                               options->dry_run ? FitWrite::dry_run : FitWrite::install);
    if (!fits) {
        std::fprintf(stderr, "brisvane-practice fit: %s\n", fits.error().message.c_str());
        return 1;
    }
    // No skills is a note, not a failure: the loop below prints nothing and the status stays 0.
    if (fits->empty()) std::fprintf(stderr, "brisvane-practice fit: no answers logged yet; nothing to fit\n");
    for (const auto& skill : *fits) print_fit(skill);
    // Flushed so that the result lines come before the dry-run note when both streams go to the
    // same place.
    std::fflush(stdout);
    if (options->dry_run && !fits->empty()) std::fprintf(stderr, "brisvane-practice fit: dry run; nothing written\n");
    return 0;
}

}  // namespace practice
