// The service's storage interface: one implementation per database engine (SQLite, PostgreSQL).
#pragma once

#include "learning/mastery.hpp"
#include "security/throttle_rules.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace practice {

/// conflict: a unique key is taken. unavailable: the database could not be reached, or the connection broke
/// before the operation committed (worth a retry later). newer_schema: the database was migrated past what this
/// binary knows. failure: anything else.
enum class StoreErrorKind { conflict, failure, unavailable, newer_schema };

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::failure;
    std::string message;
};

/// The refusal of a database whose schema is newer than this binary's: which versions it knows and found.
[[nodiscard]] StoreError newer_schema_error(std::int64_t known, std::int64_t found);

template <typename T>
using StoreResult = std::expected<T, StoreError>;

using AccountId = std::int64_t;

/// Seconds since the Unix epoch, from the wall clock: the times the store keeps.
[[nodiscard]] inline std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct NewAccount {
    std::string first_name;
    std::string last_name;
    std::string username;
    std::string password_hash;
};

struct Account {
    AccountId id = 0;
    std::string first_name;
    std::string last_name;
    std::string username;
};

struct Credentials {
    AccountId id = 0;
    std::string password_hash;
};

struct SkillMastery {
    std::string skill_name;
    double mastery = 0;  // the value shown after the newest answer (MasteryModel::answer)
    std::int64_t attempts = 0;
};

/// One entry of the answer log.
struct LoggedAnswer {
    AccountId account = 0;
    std::int64_t sequence = 0;  // per student, 1, 2, 3 ... across all skills
    Outcome outcome = Outcome::incorrect;
    std::int64_t answered_at = 0;
};

/// One version of a skill's parameters.
struct SkillParameters {
    std::string skill_name;
    std::int64_t version = 0;  // 1 for the first set fitted for the skill, then counting up
    MasteryModel model;
    std::int64_t answers = 0;  // answers the fit used
    std::int64_t fitted_at = 0;
};

/// One step of the sign-in throttle's rules on the entries of one attempt, at `now` on the table's clock.
using ThrottleStep = std::function<void(ThrottleEntries& entries, ThrottleInstant now)>;

/// Produces a new signing key (PEM) when the store holds none yet.
using KeyGenerator = std::function<std::expected<std::string, std::string>()>;

/// Every method is safe to call from several request threads at once. Times are Unix seconds.
class Store {
public:
    virtual ~Store() = default;

    /// Creates the account; kind conflict when the user name is taken.
    virtual StoreResult<AccountId> create_account(NewAccount const& account) = 0;
    /// The id and password hash for `username`, if such an account exists.
    virtual StoreResult<std::optional<Credentials>> find_credentials(std::string_view username) = 0;
    /// The account with `id`, if any.
    virtual StoreResult<std::optional<Account>> find_account(AccountId id) = 0;

    /// Keeps the SHA-256 of a refresh token for `account` until `expires_at`. In the same transaction deletes
    /// every token expired by `now` and retires the account's oldest tokens beyond its newest `keep`.
    virtual StoreResult<void> save_refresh_token(std::string_view token_hash, AccountId account, std::int64_t now,
                                                 std::int64_t expires_at, std::size_t keep)
        = 0;
    /// The owner of an unexpired refresh token with this hash.
    virtual StoreResult<std::optional<AccountId>> refresh_token_owner(std::string_view token_hash, std::int64_t now)
        = 0;

    /// Logs one outcome and applies it to the student's mastery of `skill`, in one transaction, with the
    /// skill's newest parameter set as read inside that transaction (`defaults` when it has none yet). Keeps
    /// the value after the learning transition, which the next outcome starts from, and the value shown, which
    /// it returns: the posterior before the transition held at the value shown before, so a wrong answer never
    /// raises what the student sees and a right one never lowers it.
    virtual StoreResult<double> record_outcome(AccountId account, std::string_view skill, Outcome outcome,
                                               std::int64_t at, MasteryModel const& defaults)
        = 0;
    /// Every skill with at least one outcome, in the order first reported, each with the value shown after its
    /// newest answer (for a skill last answered before shown values were kept: the posterior recovered from the
    /// kept value with the skill's newest set, or `defaults`).
    virtual StoreResult<std::vector<SkillMastery>> list_skills(AccountId account, MasteryModel const& defaults) = 0;

    /// Every skill with at least one logged answer.
    virtual StoreResult<std::vector<std::string>> logged_skills() = 0;
    /// The log of one skill, by student and then in the order answered.
    virtual StoreResult<std::vector<LoggedAnswer>> answer_log(std::string_view skill) = 0;
    /// Every student's kept mastery of one skill (after the learning transition), by account.
    virtual StoreResult<std::vector<std::pair<AccountId, double>>> skill_mastery(std::string_view skill) = 0;
    /// Stores each set as its skill's next version and recomputes those skills' kept and shown values by
    /// replaying the log, all in one transaction that reports wait for, so no report mixes two sets; returns the
    /// stored sets.
    virtual StoreResult<std::vector<SkillParameters>> install_parameters(std::vector<SkillParameters> const& sets) = 0;
    /// Every stored parameter set of every skill, oldest version first.
    virtual StoreResult<std::vector<SkillParameters>> parameter_history() = 0;

    /// The tracing defaults every process on this database uses (for skills without a fitted set): the stored
    /// ones, or `proposed`, stored now when there are none yet (the first start on the database).
    virtual StoreResult<MasteryModel> model_defaults(MasteryModel const& proposed) = 0;

    /// Whether the database answers and its schema is the one this binary knows (the admin listener's
    /// /readyz): unavailable when it cannot be reached, newer_schema once a newer binary migrated it.
    virtual StoreResult<void> check_ready() = 0;

    /// The service's token signing key (PEM), generated and kept on first use.
    virtual StoreResult<std::string> signing_key(KeyGenerator const& generate) = 0;

    /// Whether the sign-in throttle's entries live in this store, one table for every process on the
    /// database (PostgreSQL); otherwise each process keeps its own in memory (SQLite: one process).
    [[nodiscard]] virtual bool keeps_throttle() const { return false; }
    /// Runs `step` on the throttle entries of `keys` in one transaction: both read and locked, the database's
    /// clock read once they are held, what the step left written back. Attempts on the same entries from any
    /// process so take turns. Keeps each table within about `rules.max_entries` rows (stale ones go first).
    virtual StoreResult<void> step_throttle(ThrottleRules const& /*rules*/, ThrottleKeys const& /*keys*/,
                                            ThrottleStep const& /*step*/)
    {
        return std::unexpected(StoreError{StoreErrorKind::failure, "this store keeps no sign-in throttle"});
    }
};

/// Opens (creating and migrating as needed) the SQLite database in `data_dir`.
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_sqlite_store(std::filesystem::path const& data_dir);

/// Connects to PostgreSQL at `url` and migrates the schema.
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_postgres_store(std::string const& url);

}  // namespace practice
