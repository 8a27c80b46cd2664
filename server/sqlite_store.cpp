// The embedded store: one SQLite database in WAL mode inside the service's data directory.
#include "store.hpp"

#include "key_file.hpp"

#include <sqlite3.h>

#include <mutex>
#include <utility>

namespace practice {

namespace {

// Keeps accounts, refresh tokens and skill mastery in one database file, reached through one
// connection. open_sqlite_store opens and configures it, brings the schema up to date and hands
// out a SqliteStore, whose database methods lock a mutex and then prepare, bind and step a
// Statement. Work that reads before it writes runs in an immediate transaction. Errors travel as
// StoreResult values, with broken constraints in a query kept apart from other failures.
struct Migration {
    int version;
    const char* sql;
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
};

// sqlite3_errmsg describes the connection's latest call, so build the error before another call on
// db replaces the text.
StoreError failure(sqlite3* db, std::string_view what) {
    return {StoreErrorKind::failure, std::string(what) + ": " + sqlite3_errmsg(db)};
}

// One prepared statement with its bound parameters; finalized on scope exit.
class Statement {
public:
    // A failed prepare leaves m_ok false and is reported only by step(), so callers can chain
    // binds without checking each one.
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the columns in text(), integer() and real() count from 0.
    // After one failure the later binds in a chain are skipped and step() returns the error.
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
    Statement& bind(int index, std::string_view text) {
        m_ok = m_ok && sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                                         SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        m_ok = m_ok && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int index, double value) {
        m_ok = m_ok && sqlite3_bind_double(m_stmt, index, value) == SQLITE_OK;
        return *this;
    }

    /// Steps once: true with a row, false when done; an error otherwise.
    StoreResult<bool> step() {
        if (!m_ok) return std::unexpected(failure(m_db, "statement"));
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // A duplicate username or a reference to a missing account ends here, so callers can tell
        // a clash from a broken database. The comparison relies on primary result codes, which
        // SQLite returns unless extended ones are switched on.
        if (rc == SQLITE_CONSTRAINT) return std::unexpected(StoreError{StoreErrorKind::conflict, sqlite3_errmsg(m_db)});
        return std::unexpected(failure(m_db, "query"));
    }
    // For statements whose rows do not matter: a row and the end of the results both count as
    // success.
    StoreResult<void> run() {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        return {};
    }

    std::string text(int column) const {
        // The text is fetched before its byte count because fetching may convert the value, and
        // the count must match the converted form. A NULL column becomes an empty string.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    double real(int column) const { return sqlite3_column_double(m_stmt, column); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
};

// Owns the connection from construction and closes it on destruction. The methods ending in
// _locked expect the caller to hold m_mutex and to have a transaction open; they must not call the
// public database methods, since a thread cannot lock a std::mutex twice.
class SqliteStore final : public Store {
public:
    SqliteStore(sqlite3* db, std::filesystem::path data_dir) : m_db(db), m_data_dir(std::move(data_dir)) {}
    ~SqliteStore() override { sqlite3_close(m_db); }

    // The version check and the schema changes share one transaction. SQLite can roll back CREATE
    // TABLE too, so a migration that fails leaves the schema as it was. BEGIN IMMEDIATE makes a
    // second process starting at the same moment wait, then find the version already recorded.
    StoreResult<void> migrate() {
        std::lock_guard lock(m_mutex);
        if (auto rc = exec("BEGIN IMMEDIATE"); !rc) return rc;
        auto done = migrate_locked();
        if (!done) {
            (void)exec("ROLLBACK");
            return done;
        }
        return exec("COMMIT");
    }

    StoreResult<AccountId> create_account(const NewAccount& account) override {
        std::lock_guard lock(m_mutex);
        Statement insert(m_db, "INSERT INTO accounts (username, first_name, last_name, password_hash) "
                               "VALUES (?, ?, ?, ?)");
        insert.bind(1, account.username).bind(2, account.first_name).bind(3, account.last_name)
            .bind(4, account.password_hash);
        if (auto rc = insert.run(); !rc) return std::unexpected(rc.error());
        // The row id belongs to the connection, not to the statement, so it is read while m_mutex
        // still keeps other inserts out.
        return sqlite3_last_insert_rowid(m_db);
    }

    // An unknown name gives an empty optional; the error is kept for a query that could not run.
    StoreResult<std::optional<Credentials>> find_credentials(std::string_view username) override {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT id, password_hash FROM accounts WHERE username = ?");
        query.bind(1, username);
        auto row = query.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Credentials>{};
        return Credentials{query.integer(0), query.text(1)};
    }

    StoreResult<std::optional<Account>> find_account(AccountId id) override {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT first_name, last_name, username FROM accounts WHERE id = ?");
        query.bind(1, id);
        auto row = query.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Account>{};
        return Account{id, query.text(0), query.text(1), query.text(2)};
    }

    StoreResult<void> save_refresh_token(std::string_view token_hash, AccountId account,
                                         std::int64_t expires_at) override {
        std::lock_guard lock(m_mutex);
        Statement insert(m_db, "INSERT INTO refresh_tokens (token_hash, account_id, expires_at) VALUES (?, ?, ?)");
        insert.bind(1, token_hash).bind(2, account).bind(3, expires_at);
        return insert.run();
    }

    // Unknown and expired tokens both give an empty optional. The bound is strict: with expires_at
    // 1000, a token is accepted at 999 and refused at 1000.
    StoreResult<std::optional<AccountId>> refresh_token_owner(std::string_view token_hash,
                                                              std::int64_t now) override {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT account_id FROM refresh_tokens WHERE token_hash = ? AND expires_at > ?");
        query.bind(1, token_hash).bind(2, now);
        auto row = query.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<AccountId>{};
        return std::optional<AccountId>{query.integer(0)};
    }

    StoreResult<double> record_outcome(AccountId account, std::string_view skill, Outcome outcome,
                                       const MasteryModel& model) override {
        std::lock_guard lock(m_mutex);
        // IMMEDIATE takes the write lock up front, so another process cannot interleave between read and write.
        if (auto rc = exec("BEGIN IMMEDIATE"); !rc) return std::unexpected(rc.error());
        // The helper's statements are finalized when it returns, before COMMIT or ROLLBACK runs.
        auto mastery = record_outcome_locked(account, skill, outcome, model);
        if (!mastery) {
            (void)exec("ROLLBACK");
            return mastery;
        }
        // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection
        // would then fail.
        if (auto rc = exec("COMMIT"); !rc) {
            (void)exec("ROLLBACK");
            return std::unexpected(rc.error());
        }
        return mastery;
    }

    // Ordering by id lists the skills in the order their rows were first created, whatever was
    // practised last.
    StoreResult<std::vector<SkillMastery>> list_skills(AccountId account) override {
        std::lock_guard lock(m_mutex);
        Statement query(m_db, "SELECT skill_name, mastery, attempts FROM skills "
                              "WHERE account_id = ? AND attempts > 0 ORDER BY id");
        query.bind(1, account);
        std::vector<SkillMastery> skills;
        while (true) {
            auto row = query.step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            skills.push_back({query.text(0), query.real(1), query.integer(2)});
        }
        return skills;
    }

    // Works on a file beside the database and not on the connection, so it does not take m_mutex.
    StoreResult<std::string> signing_key(const KeyGenerator& generate) override {
        auto pem = load_or_create_key_file(m_data_dir / "signing-key.pem", generate);
        if (!pem) return std::unexpected(StoreError{StoreErrorKind::failure, pem.error()});
        return *pem;
    }

private:
    // Runs all statements in sql, which lets one migration hold several. Unlike step(), it reports
    // a broken constraint as a plain failure.
    StoreResult<void> exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            StoreError error{StoreErrorKind::failure, message ? message : "sqlite error"};
            // SQLite allocated the message, so it is released with sqlite3_free, and only after
            // the error has copied it.
            sqlite3_free(message);
            return std::unexpected(error);
        }
        return {};
    }

    StoreResult<void> migrate_locked() {
        if (auto rc = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !rc) return rc;
        // COALESCE turns the NULL of an empty table into 0, so a new database runs migration 1 and
        // records it; the next start reads 1 and skips it. A new migration needs a higher version
        // than those before it, because anything at or below the recorded maximum is passed over.
        Statement current(m_db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
        auto row = current.step();
        if (!row) return std::unexpected(row.error());
        std::int64_t version = current.integer(0);
        for (const auto& migration : migrations) {
            if (migration.version <= version) continue;
            if (auto rc = exec(migration.sql); !rc) return rc;
            Statement record(m_db, "INSERT INTO schema_version (version) VALUES (?)");
            record.bind(1, static_cast<std::int64_t>(migration.version));
            if (auto rc = record.run(); !rc) return rc;
        }
        return {};
    }

    // Makes sure the row exists, reads its mastery, then stores the model's next value. On a first
    // report the row starts at model.prior with 0 attempts and ends at next(prior, outcome) with
    // 1; later reports continue from the stored mastery.
    StoreResult<double> record_outcome_locked(AccountId account, std::string_view skill, Outcome outcome,
                                              const MasteryModel& model) {
        // OR IGNORE turns a clash on (account_id, skill_name) into a no-op, so earlier progress is
        // kept. It does not cover foreign keys: an unknown account still ends as a conflict.
        Statement create(m_db, "INSERT OR IGNORE INTO skills (account_id, skill_name, mastery, attempts) "
                               "VALUES (?, ?, ?, 0)");
        create.bind(1, account).bind(2, skill).bind(3, model.prior);
        if (auto rc = create.run(); !rc) return std::unexpected(rc.error());
        Statement current(m_db, "SELECT mastery FROM skills WHERE account_id = ? AND skill_name = ?");
        current.bind(1, account).bind(2, skill);
        auto row = current.step();
        if (!row) return std::unexpected(row.error());
        double mastery = model.next(current.real(0), outcome);
        Statement update(m_db, "UPDATE skills SET mastery = ?, attempts = attempts + 1 "
                               "WHERE account_id = ? AND skill_name = ?");
        update.bind(1, mastery).bind(2, account).bind(3, skill);
        if (auto rc = update.run(); !rc) return std::unexpected(rc.error());
        return mastery;
    }

    // Held for a whole operation, since the open transaction, the last row id and the error text
    // are all state of the one connection.
    std::mutex m_mutex;
    sqlite3* m_db;
    std::filesystem::path m_data_dir;
};

}  // namespace

StoreResult<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(StoreError{StoreErrorKind::failure,
                                              "cannot create " + data_dir.string() + ": " + ec.message()});
    sqlite3* db = nullptr;
    auto path = (data_dir / "practice.db").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite normally hands back a handle even when opening fails; its message must be read
        // before the handle is closed.
        StoreError error = failure(db, "cannot open " + path);
        sqlite3_close(db);
        return std::unexpected(error);
    }
    // From here the store owns db, so the early returns below close it through the destructor.
    auto store = std::make_unique<SqliteStore>(db, data_dir);
    sqlite3_busy_timeout(db, 10000);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(failure(db, pragma));
    }
    if (auto rc = store->migrate(); !rc) return std::unexpected(rc.error());
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace practice
