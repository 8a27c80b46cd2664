// The embedded store: one SQLite database in WAL mode inside the service's data directory.
#include "store/store.hpp"

#include "learning/learning.hpp"
#include "security/key_file.hpp"

#include <sqlite3.h>

#include <mutex>
#include <utility>

namespace practice {

namespace {

// The array below must stay in ascending order with its highest version last: migrate_locked walks
// it front to back, and both it and check_ready take the last element's version as the newest one
// this binary knows. The sql goes through sqlite3_exec, so one entry may hold several statements.
struct Migration {
    int version;
    char const* sql;
};

// Applied in order at start; each runs once, recorded in schema_version.
constexpr Migration migrations[] = {
    {1, R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    expires_at INTEGER NOT NULL
);
CREATE TABLE login_failures (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    failed_at INTEGER NOT NULL
);
CREATE INDEX login_failures_by_name ON login_failures(username, failed_at);
CREATE TABLE skills (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    skill_name TEXT NOT NULL,
    mastery REAL NOT NULL,
    attempts INTEGER NOT NULL,
    UNIQUE (account_id, skill_name)
);
)sql"},
    // The answer log (append-only) and the fitted parameter sets; skills.mastery stays the read path.
    {2, R"sql(
CREATE TABLE answers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    sequence INTEGER NOT NULL,
    skill_name TEXT NOT NULL,
    correct INTEGER NOT NULL CHECK (correct IN (0, 1)),
    answered_at INTEGER NOT NULL,
    UNIQUE (account_id, sequence)
);
CREATE INDEX answers_by_skill ON answers(skill_name, account_id, sequence);
CREATE TABLE answer_counters (
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
    last_sequence INTEGER NOT NULL
);
CREATE TABLE skill_parameters (
    skill_name TEXT NOT NULL,
    version INTEGER NOT NULL,
    prior REAL NOT NULL,
    learn REAL NOT NULL,
    forget REAL NOT NULL,
    guess REAL NOT NULL,
    slip REAL NOT NULL,
    answers INTEGER NOT NULL,
    fitted_at INTEGER NOT NULL,
    PRIMARY KEY (skill_name, version)
);
)sql"},
    // Refresh tokens are deleted once expired and bounded per account: indexes for both deletions. The
    // implicit rowid orders an account's tokens by issue.
    {3, R"sql(
CREATE INDEX refresh_tokens_by_expiry ON refresh_tokens(expires_at);
CREATE INDEX refresh_tokens_by_account ON refresh_tokens(account_id);
)sql"},
    // The value last shown for a skill, which the next answer's shown value is held at. NULL on rows from
    // before it: they go on from the value shown until then, the posterior recovered from the kept mastery.
    {4, R"sql(
ALTER TABLE skills ADD COLUMN shown REAL;
)sql"},
    // The tracing defaults every process on the database uses, recorded by the first one to start.
    {5, R"sql(
CREATE TABLE model_defaults (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    prior REAL NOT NULL,
    learn REAL NOT NULL,
    forget REAL NOT NULL,
    guess REAL NOT NULL,
    slip REAL NOT NULL
);
)sql"},
    // Nothing here: version 6 keeps the sign-in throttle in PostgreSQL, for every process on the database. On
    // SQLite the one process keeps it in memory; the number stays in step so one version means one schema.
    {6, "SELECT 1;"},
};

// sqlite3_errmsg describes the connection's most recent call, so this has to run before anything
// else touches db. The text is copied into the returned error, which therefore outlives both the
// statement and the connection.
StoreError failure(sqlite3* db, std::string_view what)
{
    return {StoreErrorKind::failure, std::string(what) + ": " + sqlite3_errmsg(db)};
}

// One prepared statement with its bound parameters; finalized on scope exit.
class Statement {
public:
    // A failed prepare is not reported here. It leaves m_ok false, the bind calls then do nothing,
    // and step() turns the flag into an error, so callers can chain binds and check once. As no
    // SQLite call happens in between, the message is still the one from the call that failed.
    Statement(sqlite3* db, char const* sql) : m_db(db)
    {
        m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK;
    }
    // Finalizing a null statement, which is what a failed prepare leaves, is a no-op.
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;

    // Parameter indexes start at 1, while the column readers below count from 0. SQLITE_TRANSIENT
    // makes SQLite copy the bytes, so the viewed text need not live until step().
    Statement& bind(int index, std::string_view text)
    {
        m_ok = m_ok
               && sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
                      == SQLITE_OK;
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        m_ok = m_ok && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int index, double value)
    {
        m_ok = m_ok && sqlite3_bind_double(m_stmt, index, value) == SQLITE_OK;
        return *this;
    }

    /// Steps once: true with a row, false when done; an error otherwise.
    StoreResult<bool> step()
    {
        if (!m_ok) return std::unexpected(failure(m_db, "statement"));
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        if (rc == SQLITE_CONSTRAINT) return std::unexpected(StoreError{StoreErrorKind::conflict, sqlite3_errmsg(m_db)});
        return std::unexpected(failure(m_db, "query"));
    }
    // For statements whose rows don't matter. A plain INSERT, UPDATE or DELETE does all its work
    // in the one step.
    StoreResult<void> run()
    {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        return {};
    }

    std::string text(int column) const
    {
        // The text is fetched before its length because sqlite3_column_text may convert the value,
        // and sqlite3_column_bytes then gives the size of the converted form. A NULL column reads
        // as an empty string.
        auto* p = reinterpret_cast<char const*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    double real(int column) const { return sqlite3_column_double(m_stmt, column); }
    // sqlite3_column_double gives 0.0 for NULL, so the type is checked first. That keeps a row
    // without a shown value distinct from one whose shown value really is 0.
    std::optional<double> optional_real(int column) const
    {
        if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::nullopt;
        return real(column);
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
};

// One connection shared by all callers, with m_mutex held for each use of it once the store is
// open. Transactions, the last insert rowid and the error text belong to the connection, so two
// threads mixing calls would see each other's. The mutex is not recursive: public methods lock,
// and the private helpers expect it held and must not lock again. Statements are locals of the
// methods, so none is left open when the destructor closes the connection.
class SqliteStore final : public Store {
public:
    SqliteStore(sqlite3* db, std::filesystem::path data_dir) : m_db(db), m_data_dir(std::move(data_dir)) { }
    ~SqliteStore() override { sqlite3_close(m_db); }

    StoreResult<void> migrate()
    {
        std::lock_guard lock(m_mutex);
        // IMMEDIATE takes the write lock before the version is read, so two processes starting
        // together cannot both apply the same migration: the second waits and then finds it
        // recorded. The pending migrations share this one transaction, so if version 5 fails on a
        // database at 3, version 4 is undone too.
        if (auto rc = exec("BEGIN IMMEDIATE"); !rc) return rc;
        auto done = migrate_locked();
        if (!done) {
            (void)exec("ROLLBACK");
            return done;
        }
        return exec("COMMIT");
    }

    StoreResult<AccountId> create_account(NewAccount const& account) override
    {
        std::lock_guard lock(m_mutex);
        Statement insert(m_db, "INSERT INTO accounts (username, first_name, last_name, password_hash) "
                               "VALUES (?, ?, ?, ?)");
        insert.bind(1, account.username)
            .bind(2, account.first_name)
            .bind(3, account.last_name)
            .bind(4, account.password_hash);
        if (auto rc = insert.run(); !rc) return std::unexpected(rc.error());
        // The id column is an INTEGER PRIMARY KEY, hence an alias of the rowid. The value is read
        // under the same lock as the insert, so another thread's insert cannot replace it.
        return sqlite3_last_insert_rowid(m_db);
    }

    StoreResult<std::optional<Credentials>> find_credentials(std::string_view username) override
    {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT id, password_hash FROM accounts WHERE username = ?");
        query.bind(1, username);
        auto row = query.step();
        if (!row) return std::unexpected(row.error());
        // An unknown username is a successful result holding an empty optional; the error side is
        // kept for database trouble. The other single-row lookups follow the same convention.
        if (!*row) return std::optional<Credentials>{};
        return Credentials{query.integer(0), query.text(1)};
    }

    StoreResult<std::optional<Account>> find_account(AccountId id) override
    {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT first_name, last_name, username FROM accounts WHERE id = ?");
        query.bind(1, id);
        auto row = query.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Account>{};
        return Account{id, query.text(0), query.text(1), query.text(2)};
    }

    StoreResult<void> save_refresh_token(std::string_view token_hash, AccountId account, std::int64_t now,
                                         std::int64_t expires_at, std::size_t keep) override
    {
        return write_transaction([&]() -> StoreResult<void> {
            // Clears expired tokens of all accounts, not just this one. The comparison mirrors
            // refresh_token_owner: with expires_at 1000, a token is still found at 999, while at
            // 1000 it is neither found nor kept.
            Statement expired(m_db, "DELETE FROM refresh_tokens WHERE expires_at <= ?");
            expired.bind(1, now);
            if (auto rc = expired.run(); !rc) return rc;
            Statement insert(m_db, "INSERT INTO refresh_tokens (token_hash, account_id, expires_at) VALUES (?, ?, ?)");
            insert.bind(1, token_hash).bind(2, account).bind(3, expires_at);
            if (auto rc = insert.run(); !rc) return rc;
            // Runs after the insert, so the new token counts towards keep. A new rowid is one
            // above the largest in the table, so descending order means newest first. With keep 2
            // and the account's rowids at 4, 7, 9 and the new 12, the subquery picks 12 and 9, and
            // 4 and 7 are deleted. A keep of 0 would delete the new token as well.
            Statement retire(m_db,
                             "DELETE FROM refresh_tokens WHERE account_id = ? AND rowid NOT IN "
                             "(SELECT rowid FROM refresh_tokens WHERE account_id = ? ORDER BY rowid DESC LIMIT ?)");
            retire.bind(1, account).bind(2, account).bind(3, static_cast<std::int64_t>(keep));
            return retire.run();
        });
    }

    StoreResult<std::optional<AccountId>> refresh_token_owner(std::string_view token_hash, std::int64_t now) override
    {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT account_id FROM refresh_tokens WHERE token_hash = ? AND expires_at > ?");
        query.bind(1, token_hash).bind(2, now);
        auto row = query.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<AccountId>{};
        return std::optional<AccountId>{query.integer(0)};
    }

    StoreResult<double> record_outcome(AccountId account, std::string_view skill, Outcome outcome, std::int64_t at,
                                       MasteryModel const& defaults) override
    {
        // IMMEDIATE takes the write lock up front, so another process (a fit among them) cannot interleave
        // between reading the parameters and the mastery and writing the new value.
        return write_transaction([&] { return record_outcome_locked(account, skill, outcome, at, defaults); });
    }

    StoreResult<std::vector<std::string>> logged_skills() override
    {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT DISTINCT skill_name FROM answers ORDER BY skill_name");
        std::vector<std::string> skills;
        auto read = each_row(query, [&] { skills.push_back(query.text(0)); });
        if (!read) return std::unexpected(read.error());
        return skills;
    }

    StoreResult<std::vector<LoggedAnswer>> answer_log(std::string_view skill) override
    {
        std::lock_guard lock(m_mutex);
        return answer_log_locked(skill);
    }

    // Returns the kept mastery column, not the shown value that list_skills and record_outcome
    // give back.
    StoreResult<std::vector<std::pair<AccountId, double>>> skill_mastery(std::string_view skill) override
    {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT account_id, mastery FROM skills WHERE skill_name = ? AND attempts > 0 "
                              "ORDER BY account_id");
        query.bind(1, skill);
        std::vector<std::pair<AccountId, double>> values;
        auto read = each_row(query, [&] { values.emplace_back(query.integer(0), query.real(1)); });
        if (!read) return std::unexpected(read.error());
        return values;
    }

    // All sets are installed or none. The result follows the input order and carries the versions
    // assigned here. If a skill appears twice, its sets get successive versions and the later one
    // decides the stored mastery.
    StoreResult<std::vector<SkillParameters>> install_parameters(std::vector<SkillParameters> const& sets) override
    {
        return write_transaction([&]() -> StoreResult<std::vector<SkillParameters>> {
            std::vector<SkillParameters> stored;
            for (const auto& set : sets) {
                auto installed = install_locked(set);
                if (!installed) return std::unexpected(installed.error());
                stored.push_back(std::move(*installed));
            }
            return stored;
        });
    }

    StoreResult<std::vector<SkillParameters>> parameter_history() override
    {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT skill_name, version, prior, learn, forget, guess, slip, answers, fitted_at "
                              "FROM skill_parameters ORDER BY skill_name, version");
        std::vector<SkillParameters> history;
        auto read = each_row(query, [&] { history.push_back(parameters_row(query)); });
        if (!read) return std::unexpected(read.error());
        return history;
    }

    StoreResult<std::vector<SkillMastery>> list_skills(AccountId account, MasteryModel const& defaults) override
    {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, list_skills_sql);
        // The learn and forget defaults come first because the parameters follow their order in
        // list_skills_sql. The lambda below reads that query's columns by position too, so the
        // query, these binds and the lambda must change together.
        query.bind(1, defaults.learn).bind(2, defaults.forget).bind(3, account);
        std::vector<SkillMastery> skills;
        auto read = each_row(query, [&] {
            // Column 5 wins when it holds a value; when it is NULL the shown value is worked out
            // from columns 1, 3 and 4. The argument of value_or is evaluated for each row, even
            // where it isn't used.
            double shown = query.optional_real(5).value_or(shown_mastery(query.real(1), query.real(3), query.real(4)));
            skills.push_back({query.text(0), shown, query.integer(2)});
        });
        if (!read) return std::unexpected(read.error());
        return skills;
    }

    // The first proposal wins. The fixed id of 1 makes a later insert collide and be ignored, and
    // the stored row is then read back. If the row holds learn 0.1 and a process proposes 0.2, it
    // gets 0.1 and must go on with that.
    StoreResult<MasteryModel> model_defaults(MasteryModel const& proposed) override
    {
        return write_transaction([&]() -> StoreResult<MasteryModel> {
            Statement insert(m_db, "INSERT OR IGNORE INTO model_defaults (id, prior, learn, forget, guess, slip) "
                                   "VALUES (1, ?, ?, ?, ?, ?)");
            insert.bind(1, proposed.prior)
                .bind(2, proposed.learn)
                .bind(3, proposed.forget)
                .bind(4, proposed.guess)
                .bind(5, proposed.slip);
            if (auto rc = insert.run(); !rc) return std::unexpected(rc.error());
            Statement stored(m_db, "SELECT prior, learn, forget, guess, slip FROM model_defaults WHERE id = 1");
            if (auto row = stored.step(); !row) return std::unexpected(row.error());
            return MasteryModel{stored.real(0), stored.real(1), stored.real(2), stored.real(3), stored.real(4)};
        });
    }

    // Repeats the version check of migrate_locked on a running store, since another process may
    // have migrated the database after this one opened it. COALESCE turns an empty table into 0,
    // so the query yields a row in that case too.
    StoreResult<void> check_ready() override
    {
        std::lock_guard lock(m_mutex);
        Statement current(m_db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
        if (auto row = current.step(); !row) return std::unexpected(row.error());
        std::int64_t known = std::end(migrations)[-1].version;
        if (current.integer(0) > known) return std::unexpected(newer_schema_error(known, current.integer(0)));
        return {};
    }

    // The key lives in a file beside the database, not in a table, so neither the connection nor
    // m_mutex is involved.
    StoreResult<std::string> signing_key(KeyGenerator const& generate) override
    {
        auto pem = load_or_create_key_file(m_data_dir / "signing-key.pem", generate);
        if (!pem) return std::unexpected(StoreError{StoreErrorKind::failure, pem.error()});
        return *pem;
    }

private:
    // Runs one or more statements without parameters and stops at the first that fails. Errors
    // from here are of kind failure even for a broken constraint, unlike those of Statement::step.
    // SQLite allocates the message, so it is copied into the error and then released with
    // sqlite3_free.
    StoreResult<void> exec(char const* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            StoreError error{StoreErrorKind::failure, message ? message : "sqlite error"};
            sqlite3_free(message);
            return std::unexpected(error);
        }
        return {};
    }

    StoreResult<void> migrate_locked()
    {
        // The version table is created outside the numbered migrations because it must exist
        // before the version can be read. A new database reads as version 0.
        if (auto rc = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !rc) return rc;
        Statement current(m_db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
        auto row = current.step();
        if (!row) return std::unexpected(row.error());
        std::int64_t version = current.integer(0);
        // A newer binary migrated this database: what it added may hold rules this one would break.
        std::int64_t known = std::end(migrations)[-1].version;
        if (version > known) return std::unexpected(newer_schema_error(known, version));
        // Each applied migration adds its own row, and MAX gives the current version. A database
        // at 4 skips 1 to 4, runs 5 and 6 and ends with rows up to 6; on the next start nothing is
        // left to do.
        for (auto const& migration : migrations) {
            if (migration.version <= version) continue;
            if (auto rc = exec(migration.sql); !rc) return rc;
            Statement record(m_db, "INSERT INTO schema_version (version) VALUES (?)");
            // The cast picks an overload: a plain int converts equally well to int64 and to
            // double, so the call would be ambiguous.
            record.bind(1, static_cast<std::int64_t>(migration.version));
            if (auto rc = record.run(); !rc) return rc;
        }
        return {};
    }

    // Runs `body` under the lock between BEGIN IMMEDIATE and COMMIT, rolling back when anything fails.
    template <typename Body>
    auto write_transaction(Body body) -> decltype(body())
    {
        std::lock_guard lock(m_mutex);
        if (auto rc = exec("BEGIN IMMEDIATE"); !rc) return std::unexpected(rc.error());
        // The body's statements are its locals, so they are finalized by the time it returns. That
        // matters for COMMIT, which SQLite refuses while a writing statement is still unfinished.
        auto result = body();
        if (!result) {
            (void)exec("ROLLBACK");
            return result;
        }
        // A failed COMMIT can leave the transaction open. Without the ROLLBACK the next BEGIN on
        // this shared connection would fail.
        if (auto rc = exec("COMMIT"); !rc) {
            (void)exec("ROLLBACK");
            return std::unexpected(rc.error());
        }
        return result;
    }

    // Calls read once per row, with query standing on that row, so the callback takes its columns
    // from the query it captured. With no rows it is never called. An error can come after some
    // rows were read; the callers then drop what they collected.
    template <typename Read>
    static StoreResult<void> each_row(Statement& query, Read read)
    {
        while (true) {
            auto row = query.step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            read();
        }
    }

    // Columns are taken by position, so the SELECT lists in parameter_history and current_model
    // must both keep this order: name, version, the five model values, answers, fitted_at.
    static SkillParameters parameters_row(Statement const& row)
    {
        return {row.text(0), row.integer(1),
                MasteryModel{row.real(2), row.real(3), row.real(4), row.real(5), row.real(6)}, row.integer(7),
                row.integer(8)};
    }

    // The skill's newest parameter set, or `defaults`.
    StoreResult<MasteryModel> current_model(std::string_view skill, MasteryModel const& defaults)
    {
        Statement query(m_db, "SELECT skill_name, version, prior, learn, forget, guess, slip, answers, fitted_at "
                              "FROM skill_parameters WHERE skill_name = ? ORDER BY version DESC LIMIT 1");
        query.bind(1, skill);
        auto row = query.step();
        if (!row) return std::unexpected(row.error());
        return *row ? parameters_row(query).model : defaults;
    }

    // Sorting by account and then sequence keeps one account's answers together, in the order they
    // were given. Sequences count across an account's skills, so one skill's log may have gaps:
    // answers to A, B, A are numbered 1, 2, 3, and the log of A holds 1 and 3.
    StoreResult<std::vector<LoggedAnswer>> answer_log_locked(std::string_view skill)
    {
        Statement query(m_db, "SELECT account_id, sequence, correct, answered_at FROM answers "
                              "WHERE skill_name = ? ORDER BY account_id, sequence");
        query.bind(1, skill);
        std::vector<LoggedAnswer> log;
        auto read = each_row(query, [&] {
            log.push_back({query.integer(0), query.integer(1), query.integer(2) ? Outcome::correct : Outcome::incorrect,
                           query.integer(3)});
        });
        if (!read) return std::unexpected(read.error());
        return log;
    }

    StoreResult<SkillParameters> install_locked(SkillParameters set)
    {
        // Overrides whatever version the caller put in the set. A skill without sets gets 1, one
        // whose newest is 3 gets 4. The caller's write transaction keeps another process from
        // taking the same number between this read and the insert.
        Statement version(m_db, "SELECT COALESCE(MAX(version), 0) + 1 FROM skill_parameters WHERE skill_name = ?");
        version.bind(1, set.skill_name);
        if (auto row = version.step(); !row) return std::unexpected(row.error());
        set.version = version.integer(0);
        Statement insert(m_db, "INSERT INTO skill_parameters (skill_name, version, prior, learn, forget, guess, slip, "
                               "answers, fitted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, set.skill_name)
            .bind(2, set.version)
            .bind(3, set.model.prior)
            .bind(4, set.model.learn)
            .bind(5, set.model.forget)
            .bind(6, set.model.guess)
            .bind(7, set.model.slip)
            .bind(8, set.answers)
            .bind(9, set.fitted_at);
        if (auto rc = insert.run(); !rc) return std::unexpected(rc.error());
        auto log = answer_log_locked(set.skill_name);
        if (!log) return std::unexpected(log.error());
        // Recomputes the stored values from the skill's whole log under the new parameters, so
        // later answers continue from beliefs that match the model they will use. Running in the
        // same transaction as the insert, it cannot miss an answer recorded meanwhile. The
        // attempts column is left alone, as replaying adds no answers.
        for (auto const& [account, belief] : replay_log(set.model, *log)) {
            Statement update(m_db, "UPDATE skills SET mastery = ?, shown = ? WHERE account_id = ? AND skill_name = ?");
            update.bind(1, belief.kept).bind(2, belief.shown).bind(3, account).bind(4, set.skill_name);
            if (auto rc = update.run(); !rc) return std::unexpected(rc.error());
        }
        return set;
    }

    StoreResult<double> record_outcome_locked(AccountId account, std::string_view skill, Outcome outcome,
                                              std::int64_t at, MasteryModel const& defaults)
    {
        auto model = current_model(skill, defaults);
        if (!model) return std::unexpected(model.error());
        // Hands out the account's next sequence number in one statement: the first answer inserts
        // 1, and a counter at 7 becomes 8. SQLite makes the changes of a RETURNING statement
        // before giving its first row, so a single step is enough. If a later step fails, the
        // rollback takes the number back as well and leaves no gap.
        Statement count(m_db, "INSERT INTO answer_counters (account_id, last_sequence) VALUES (?, 1) "
                              "ON CONFLICT (account_id) DO UPDATE SET last_sequence = last_sequence + 1 "
                              "RETURNING last_sequence");
        count.bind(1, account);
        if (auto row = count.step(); !row) return std::unexpected(row.error());
        std::int64_t sequence = count.integer(0);
        Statement log(m_db, "INSERT INTO answers (account_id, sequence, skill_name, correct, answered_at) "
                            "VALUES (?, ?, ?, ?, ?)");
        log.bind(1, account)
            .bind(2, sequence)
            .bind(3, skill)
            .bind(4, std::int64_t{outcome == Outcome::correct})
            .bind(5, at);
        if (auto rc = log.run(); !rc) return std::unexpected(rc.error());
        return apply_outcome(account, skill, outcome, *model);
    }

    StoreResult<double> apply_outcome(AccountId account, std::string_view skill, Outcome outcome,
                                      MasteryModel const& model)
    {
        // Makes sure a row exists to read and update. For a skill new to the account, with a prior
        // of 0.3, it starts with mastery and shown at 0.3 and 0 attempts, and the update below
        // brings attempts to 1. An existing row is left as it is.
        Statement create(m_db, "INSERT OR IGNORE INTO skills (account_id, skill_name, mastery, attempts, shown) "
                               "VALUES (?, ?, ?, 0, ?)");
        create.bind(1, account).bind(2, skill).bind(3, model.prior).bind(4, model.prior);
        if (auto rc = create.run(); !rc) return std::unexpected(rc.error());
        Statement current(m_db, "SELECT mastery, shown FROM skills WHERE account_id = ? AND skill_name = ?");
        current.bind(1, account).bind(2, skill);
        auto row = current.step();
        if (!row) return std::unexpected(row.error());
        double kept = current.real(0);
        // The belief has two parts: kept, stored as mastery, and shown, which is also what the
        // caller gets back. Where shown is NULL, posterior_of derives the starting value from the
        // kept one. Both results are stored, as the next answer needs the pair.
        Belief after = model.answer({kept, current.optional_real(1).value_or(model.posterior_of(kept))}, outcome);
        Statement update(m_db, "UPDATE skills SET mastery = ?, shown = ?, attempts = attempts + 1 "
                               "WHERE account_id = ? AND skill_name = ?");
        update.bind(1, after.kept).bind(2, after.shown).bind(3, account).bind(4, skill);
        if (auto rc = update.run(); !rc) return std::unexpected(rc.error());
        return after.shown;
    }

    std::mutex m_mutex;
    sqlite3* m_db;
    std::filesystem::path m_data_dir;
};

}  // namespace

StoreResult<std::unique_ptr<Store>> open_sqlite_store(std::filesystem::path const& data_dir)
{
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        return std::unexpected(
            StoreError{StoreErrorKind::failure, "cannot create " + data_dir.string() + ": " + ec.message()});
    sqlite3* db = nullptr;
    auto path = (data_dir / "practice.db").string();
    // When opening fails SQLite usually still hands back a connection, which carries the error
    // text and must be closed. So the error is built first and the handle closed after it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        StoreError error = failure(db, "cannot open " + path);
        sqlite3_close(db);
        return std::unexpected(error);
    }
    // From here the store owns the connection, and the early returns below close it through the
    // destructor. Their error values are built before that happens, so reading the message from db
    // is still valid.
    auto store = std::make_unique<SqliteStore>(db, data_dir);
    sqlite3_busy_timeout(db, 10000);
    // foreign_keys applies per connection and has no effect inside a transaction, so it must be
    // set on each open and before migrate() begins one. With WAL, synchronous=NORMAL keeps the
    // database consistent after a power loss, though the latest commits may be rolled back.
    for (char const* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(failure(db, pragma));
    }
    if (auto rc = store->migrate(); !rc) return std::unexpected(rc.error());
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace practice
