// The shared store: PostgreSQL through libpq, so several service processes can serve one set of accounts.
#include "store/store.hpp"

#include "learning/learning.hpp"
#include "operations/metrics.hpp"
#include "security/crypto.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace practice {

namespace {

// Held for the whole migration so processes starting together apply each step once; any fixed number
// unique to this service will do.
constexpr char const* migration_lock = "SELECT pg_advisory_xact_lock(7262931504)";
// Reports hold this shared and a fit holds it exclusively, each until its commit: a fit's switch of parameter
// sets and its replay then fall wholly between reports, and every report reads the sets it computes with after
// taking it. Reports do not wait for each other on it.
constexpr char const* parameters_lock_shared = "SELECT pg_advisory_xact_lock_shared(7262931505)";
constexpr char const* parameters_lock = "SELECT pg_advisory_xact_lock(7262931505)";
// Commits wait on the server's disk, so an instance's reports per second grow with the transactions it keeps in
// the server at once: as many as the transport's threads that wait on storage.
constexpr std::size_t max_connections = 16;
// How long a transaction whose COMMIT went unanswered waits to learn its outcome from a restarting server.
constexpr auto commit_check_time = std::chrono::seconds(10);

struct Migration {
    int version;
    char const* sql;
};

constexpr Migration migrations[] = {
    {1, R"sql(
CREATE TABLE accounts (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    expires_at BIGINT NOT NULL
);
CREATE TABLE login_failures (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    username TEXT NOT NULL,
    failed_at BIGINT NOT NULL
);
CREATE INDEX login_failures_by_name ON login_failures(username, failed_at);
CREATE TABLE skills (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    skill_name TEXT NOT NULL,
    mastery DOUBLE PRECISION NOT NULL,
    attempts BIGINT NOT NULL,
    UNIQUE (account_id, skill_name)
);
CREATE TABLE signing_keys (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    pem TEXT NOT NULL
);
)sql"},
    // The answer log (append-only) and the fitted parameter sets; skills.mastery stays the read path.
    {2, R"sql(
CREATE TABLE answers (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id),
    sequence BIGINT NOT NULL,
    skill_name TEXT NOT NULL,
    correct BOOLEAN NOT NULL,
    answered_at BIGINT NOT NULL,
    UNIQUE (account_id, sequence)
);
CREATE INDEX answers_by_skill ON answers(skill_name, account_id, sequence);
CREATE TABLE answer_counters (
    account_id BIGINT PRIMARY KEY REFERENCES accounts(id),
    last_sequence BIGINT NOT NULL
);
CREATE TABLE skill_parameters (
    skill_name TEXT NOT NULL,
    version BIGINT NOT NULL,
    prior DOUBLE PRECISION NOT NULL,
    learn DOUBLE PRECISION NOT NULL,
    forget DOUBLE PRECISION NOT NULL,
    guess DOUBLE PRECISION NOT NULL,
    slip DOUBLE PRECISION NOT NULL,
    answers BIGINT NOT NULL,
    fitted_at BIGINT NOT NULL,
    PRIMARY KEY (skill_name, version)
);
)sql"},
    // Refresh tokens are deleted once expired and bounded per account: an issue order and indexes for both.
    {3, R"sql(
ALTER TABLE refresh_tokens ADD COLUMN issued BIGINT GENERATED ALWAYS AS IDENTITY;
CREATE INDEX refresh_tokens_by_expiry ON refresh_tokens(expires_at);
CREATE INDEX refresh_tokens_by_account ON refresh_tokens(account_id, issued);
)sql"},
    // The value last shown for a skill, which the next answer's shown value is held at. NULL on rows from
    // before it: they go on from the value shown until then, the posterior recovered from the kept mastery.
    {4, R"sql(
ALTER TABLE skills ADD COLUMN shown DOUBLE PRECISION;
)sql"},
    // The tracing defaults every process on the database uses, recorded by the first one to start.
    {5, R"sql(
CREATE TABLE model_defaults (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    prior DOUBLE PRECISION NOT NULL,
    learn DOUBLE PRECISION NOT NULL,
    forget DOUBLE PRECISION NOT NULL,
    guess DOUBLE PRECISION NOT NULL,
    slip DOUBLE PRECISION NOT NULL
);
)sql"},
    // The sign-in throttle, one for every process on the database. Keys are 128-bit digests of the address
    // block and of the (address, name) pair, never the name or address themselves; times are microseconds
    // since the epoch on the database's clock. stale_from: when the entry may go (see the pruning below).
    {6, R"sql(
CREATE TABLE throttle_pairs (
    key BYTEA PRIMARY KEY,
    failures INTEGER NOT NULL,
    charged INTEGER NOT NULL,
    next_allowed BIGINT NOT NULL,
    last_seen BIGINT NOT NULL,
    vouched_until BIGINT NOT NULL,
    stale_from BIGINT NOT NULL
);
CREATE INDEX throttle_pairs_by_staleness ON throttle_pairs(stale_from);
CREATE TABLE throttle_addresses (
    key BYTEA PRIMARY KEY,
    names DOUBLE PRECISION NOT NULL,
    failures DOUBLE PRECISION NOT NULL,
    updated BIGINT NOT NULL,
    stale_from BIGINT NOT NULL
);
CREATE INDEX throttle_addresses_by_staleness ON throttle_addresses(stale_from);
)sql"},
};

// Locks both entries of an attempt, creating a placeholder for each one missing (last_seen or updated 0: no
// entry), so that attempts on an entry not there yet take turns as well; the pair first, always (the address's
// insert reads from it), so two steps never wait for each other crosswise. Then reads the database's clock in
// microseconds, when the statement gets to it (not when its transaction began): a step that waited for
// another's row lock reads a later time than that step did.
constexpr char const* throttle_load_sql
    = "WITH pair AS (INSERT INTO throttle_pairs "
      "(key, failures, charged, next_allowed, last_seen, vouched_until, stale_from) VALUES ($1, 0, 0, 0, 0, 0, 0) "
      "ON CONFLICT (key) DO UPDATE SET key = EXCLUDED.key "
      "RETURNING failures, charged, next_allowed, last_seen, vouched_until), "
      "address AS (INSERT INTO throttle_addresses (key, names, failures, updated, stale_from) "
      "SELECT $2::bytea, 0, 0, 0, 0 FROM pair "
      "ON CONFLICT (key) DO UPDATE SET key = EXCLUDED.key RETURNING names, failures, updated) "
      "SELECT pair.*, address.*, (extract(epoch FROM clock_timestamp()) * 1000000)::bigint FROM pair, address";
// Writes back what a step left; a placeholder the step did not fill goes again ($3 and $10: the entry is kept).
constexpr char const* throttle_store_sql
    = "WITH pair AS (UPDATE throttle_pairs SET failures = $4, charged = $5, next_allowed = $6, last_seen = $7, "
      "vouched_until = $8, stale_from = $9 WHERE key = $1 AND $3::boolean), "
      "pair_gone AS (DELETE FROM throttle_pairs WHERE key = $1 AND NOT $3::boolean), "
      "address AS (UPDATE throttle_addresses SET names = $11, failures = $12, updated = $13, stale_from = $14 "
      "WHERE key = $2 AND $10::boolean), "
      "address_gone AS (DELETE FROM throttle_addresses WHERE key = $2 AND NOT $10::boolean) "
      "SELECT 1";

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string number(std::int64_t value)
{
    return std::to_string(value);
}

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// 23505 is unique_violation. A broken connection, class 08 (connection exception) and 57P01 to 57P03 (the server
// shutting down, crashed or starting) mean the server was not there: nothing of the operation was committed.
StoreErrorKind error_kind(PGconn* conn, char const* state)
{
    std::string_view code = state ? state : "";
    if (code == "23505") return StoreErrorKind::conflict;
    if (PQstatus(conn) == CONNECTION_BAD || code.starts_with("08") || code == "57P01" || code == "57P02"
        || code == "57P03")
        return StoreErrorKind::unavailable;
    return StoreErrorKind::failure;
}

// Runs one statement with its parameters bound (never spliced into the SQL text).
StoreResult<Result> run(PGconn* conn, char const* sql, std::initializer_list<std::string_view> params = {})
{
    std::vector<std::string> owned(params.begin(), params.end());
    std::vector<char const*> values;
    for (auto const& value : owned)
        values.push_back(value.c_str());
    Result result(
        PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    char const* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    return std::unexpected(StoreError{error_kind(conn, state), PQerrorMessage(conn)});
}

std::string text(Result const& result, int row, int column)
{
    return {PQgetvalue(result.get(), row, column), static_cast<std::size_t>(PQgetlength(result.get(), row, column))};
}

std::int64_t integer(Result const& result, int row, int column)
{
    return std::strtoll(PQgetvalue(result.get(), row, column), nullptr, 10);
}

double real(Result const& result, int row, int column)
{
    return std::strtod(PQgetvalue(result.get(), row, column), nullptr);
}

std::optional<double> optional_real(Result const& result, int row, int column)
{
    if (PQgetisnull(result.get(), row, column)) return std::nullopt;
    return real(result, row, column);
}

constexpr char const* parameters_columns = "skill_name, version, prior, learn, forget, guess, slip, answers, fitted_at";

SkillParameters parameters_row(Result const& result, int row)
{
    return {text(result, row, 0), integer(result, row, 1),
            MasteryModel{real(result, row, 2), real(result, row, 3), real(result, row, 4), real(result, row, 5),
                         real(result, row, 6)},
            integer(result, row, 7), integer(result, row, 8)};
}

// A PostgreSQL array literal of numbers, for one statement that updates many rows.
template <typename Number>
std::string array_literal(std::vector<Number> const& values)
{
    std::string literal = "{";
    for (auto const& value : values) {
        if (literal.size() > 1) literal += ',';
        literal += number(value);
    }
    return literal + "}";
}

// A small pool: request threads borrow a connection for one operation and give it back.
class Pool {
public:
    explicit Pool(std::string url) : m_url(std::move(url)) { }
    ~Pool()
    {
        for (PGconn* conn : m_idle)
            PQfinish(conn);
    }

    class Lease {
    public:
        Lease(Pool& pool, PGconn* conn) : m_pool(pool), m_conn(conn) { ++metrics().store_connections_in_use; }
        ~Lease()
        {
            --metrics().store_connections_in_use;
            m_pool.give_back(m_conn);
        }
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        PGconn* get() const { return m_conn; }

    private:
        Pool& m_pool;
        PGconn* m_conn;
    };

    StoreResult<std::unique_ptr<Lease>> borrow()
    {
        std::unique_lock lock(m_mutex);
        m_available.wait(lock, [&] { return !m_idle.empty() || m_open < max_connections; });
        if (!m_idle.empty()) {
            PGconn* conn = m_idle.back();
            m_idle.pop_back();
            return std::make_unique<Lease>(*this, conn);
        }
        ++m_open;
        lock.unlock();
        PGconn* conn = PQconnectdb(m_url.c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            StoreError error{StoreErrorKind::unavailable,
                             std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(conn)};
            PQfinish(conn);
            lock.lock();
            --m_open;
            lock.unlock();
            m_available.notify_one();
            return std::unexpected(error);
        }
        ++metrics().store_connections_open;
        // Notices (a table that already exists, and the like) are for people at a psql prompt, not our log.
        PQsetNoticeProcessor(
            conn, [](void*, char const*) {}, nullptr);
        return std::make_unique<Lease>(*this, conn);
    }

private:
    void give_back(PGconn* conn)
    {
        // A connection left inside a failed transaction must not serve the next caller.
        if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
            Result rollback(PQexec(conn, "ROLLBACK"));
        }
        std::vector<PGconn*> dropped;
        {
            std::lock_guard lock(m_mutex);
            if (PQstatus(conn) == CONNECTION_OK) {
                m_idle.push_back(conn);
            } else {
                // The server went away (a restart, a failover): the idle connections went with it, and the next
                // borrower must get a fresh one, not another dead one.
                dropped.swap(m_idle);
                dropped.push_back(conn);
                m_open -= dropped.size();
                metrics().store_connections_open -= static_cast<std::int64_t>(dropped.size());
            }
        }
        for (PGconn* gone : dropped)
            PQfinish(gone);
        m_available.notify_all();
    }

    std::string m_url;
    std::mutex m_mutex;
    std::condition_variable m_available;
    std::vector<PGconn*> m_idle;
    std::size_t m_open = 0;
};

enum class CommitStatus { committed, aborted, unknown };

class PostgresStore final : public Store {
public:
    explicit PostgresStore(std::string url) : m_pool(std::move(url)) { }

    StoreResult<void> migrate()
    {
        return transaction([&](PGconn* conn) -> StoreResult<void> {
            if (auto locked = run(conn, migration_lock); !locked) return std::unexpected(locked.error());
            auto created = run(conn, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            if (!created) return std::unexpected(created.error());
            auto current = run(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
            if (!current) return std::unexpected(current.error());
            std::int64_t version = integer(*current, 0, 0);
            // A newer binary migrated this database: what it added may hold rules this one would break.
            std::int64_t known = std::end(migrations)[-1].version;
            if (version > known) return std::unexpected(newer_schema_error(known, version));
            for (const auto& migration : migrations) {
                if (migration.version <= version) continue;
                Result applied(PQexec(conn, migration.sql));
                if (PQresultStatus(applied.get()) != PGRES_COMMAND_OK)
                    return std::unexpected(StoreError{StoreErrorKind::failure, PQerrorMessage(conn)});
                auto recorded = run(conn, "INSERT INTO schema_version (version) VALUES ($1)",
                                    {number(std::int64_t{migration.version})});
                if (!recorded) return std::unexpected(recorded.error());
            }
            return {};
        });
    }

    StoreResult<AccountId> create_account(NewAccount const& account) override
    {
        // In a transaction of its own, so that a connection lost on the way never leaves its outcome unknown.
        return transaction([&](PGconn* conn) -> StoreResult<AccountId> {
            auto created = run(conn,
                               "INSERT INTO accounts (username, first_name, last_name, password_hash) "
                               "VALUES ($1, $2, $3, $4) RETURNING id",
                               {account.username, account.first_name, account.last_name, account.password_hash});
            if (!created) return std::unexpected(created.error());
            return integer(*created, 0, 0);
        });
    }

    StoreResult<std::optional<Credentials>> find_credentials(std::string_view username) override
    {
        return query("SELECT id, password_hash FROM accounts WHERE username = $1", {username},
                     [](Result const& result) -> std::optional<Credentials> {
                         if (PQntuples(result.get()) == 0) return std::nullopt;
                         return Credentials{integer(result, 0, 0), text(result, 0, 1)};
                     });
    }

    StoreResult<std::optional<Account>> find_account(AccountId id) override
    {
        return query("SELECT first_name, last_name, username FROM accounts WHERE id = $1", {number(id)},
                     [id](Result const& result) -> std::optional<Account> {
                         if (PQntuples(result.get()) == 0) return std::nullopt;
                         return Account{id, text(result, 0, 0), text(result, 0, 1), text(result, 0, 2)};
                     });
    }

    StoreResult<void> save_refresh_token(std::string_view token_hash, AccountId account, std::int64_t now,
                                         std::int64_t expires_at, std::size_t keep) override
    {
        std::string id = number(account);
        return transaction([&](PGconn* conn) -> StoreResult<void> {
            // The account's row lock orders its sign-ins, so two at once cannot both keep `keep` others.
            std::string expires = number(expires_at);
            std::string cutoff = number(now);
            std::string kept = number(static_cast<std::int64_t>(keep));
            if (auto locked = run(conn, "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", {id}); !locked)
                return std::unexpected(locked.error());
            if (auto expired = run(conn, "DELETE FROM refresh_tokens WHERE expires_at <= $1", {cutoff}); !expired)
                return std::unexpected(expired.error());
            if (auto saved = run(conn,
                                 "INSERT INTO refresh_tokens (token_hash, account_id, expires_at) "
                                 "VALUES ($1, $2, $3)",
                                 {token_hash, id, expires});
                !saved)
                return std::unexpected(saved.error());
            auto retired = run(conn,
                               "DELETE FROM refresh_tokens WHERE account_id = $1 AND issued NOT IN (SELECT "
                               "issued FROM refresh_tokens WHERE account_id = $1 ORDER BY issued DESC LIMIT $2)",
                               {id, kept});
            if (!retired) return std::unexpected(retired.error());
            return {};
        });
    }

    StoreResult<std::optional<AccountId>> refresh_token_owner(std::string_view token_hash, std::int64_t now) override
    {
        return query("SELECT account_id FROM refresh_tokens WHERE token_hash = $1 AND expires_at > $2",
                     {token_hash, number(now)}, [](Result const& result) -> std::optional<AccountId> {
                         if (PQntuples(result.get()) == 0) return std::nullopt;
                         return integer(result, 0, 0);
                     });
    }

    StoreResult<double> record_outcome(AccountId account, std::string_view skill, Outcome outcome, std::int64_t at,
                                       MasteryModel const& defaults) override
    {
        std::string id = number(account);
        return transaction([&](PGconn* conn) -> StoreResult<double> {
            if (auto locked = run(conn, parameters_lock_shared); !locked) return std::unexpected(locked.error());
            auto current = run(conn,
                               (std::string("SELECT ") + parameters_columns
                                + " FROM skill_parameters WHERE skill_name = $1 ORDER BY version DESC LIMIT 1")
                                   .c_str(),
                               {skill});
            if (!current) return std::unexpected(current.error());
            MasteryModel model = PQntuples(current->get()) ? parameters_row(*current, 0).model : defaults;
            // The counter's row lock orders one student's answers; their sequence numbers never collide.
            auto counted = run(conn,
                               "INSERT INTO answer_counters (account_id, last_sequence) VALUES ($1, 1) "
                               "ON CONFLICT (account_id) DO UPDATE "
                               "SET last_sequence = answer_counters.last_sequence + 1 RETURNING last_sequence",
                               {id});
            if (!counted) return std::unexpected(counted.error());
            auto logged = run(
                conn,
                "INSERT INTO answers (account_id, sequence, skill_name, correct, answered_at) "
                "VALUES ($1, $2, $3, $4, $5)",
                {id, text(*counted, 0, 0), skill, outcome == Outcome::correct ? "true" : "false", number(at)});
            if (!logged) return std::unexpected(logged.error());
            return apply_outcome(conn, id, skill, outcome, model);
        });
    }

    StoreResult<std::vector<std::string>> logged_skills() override
    {
        return query("SELECT DISTINCT skill_name FROM answers ORDER BY skill_name", {}, [](Result const& result) {
            std::vector<std::string> skills;
            for (int row = 0; row < PQntuples(result.get()); ++row)
                skills.push_back(text(result, row, 0));
            return skills;
        });
    }

    StoreResult<std::vector<LoggedAnswer>> answer_log(std::string_view skill) override
    {
        return with_connection([&](PGconn* conn) { return answer_log_on(conn, skill); });
    }

    StoreResult<std::vector<std::pair<AccountId, double>>> skill_mastery(std::string_view skill) override
    {
        return query("SELECT account_id, mastery FROM skills WHERE skill_name = $1 AND attempts > 0 "
                     "ORDER BY account_id",
                     {skill}, [](Result const& result) {
                         std::vector<std::pair<AccountId, double>> values;
                         for (int row = 0; row < PQntuples(result.get()); ++row)
                             values.emplace_back(integer(result, row, 0), real(result, row, 1));
                         return values;
                     });
    }

    StoreResult<std::vector<SkillParameters>> install_parameters(std::vector<SkillParameters> const& sets) override
    {
        return transaction([&](PGconn* conn) -> StoreResult<std::vector<SkillParameters>> {
            if (auto locked = run(conn, parameters_lock); !locked) return std::unexpected(locked.error());
            std::vector<SkillParameters> stored;
            for (const auto& set : sets) {
                auto installed = install_on(conn, set);
                if (!installed) return std::unexpected(installed.error());
                stored.push_back(std::move(*installed));
            }
            return stored;
        });
    }

    StoreResult<std::vector<SkillParameters>> parameter_history() override
    {
        return query(
            (std::string("SELECT ") + parameters_columns + " FROM skill_parameters ORDER BY skill_name, version")
                .c_str(),
            {}, [](Result const& result) {
                std::vector<SkillParameters> history;
                for (int row = 0; row < PQntuples(result.get()); ++row)
                    history.push_back(parameters_row(result, row));
                return history;
            });
    }

    StoreResult<std::vector<SkillMastery>> list_skills(AccountId account, MasteryModel const& defaults) override
    {
        return query(list_skills_sql, {number(defaults.learn), number(defaults.forget), number(account)},
                     [](Result const& result) {
                         std::vector<SkillMastery> skills;
                         for (int row = 0; row < PQntuples(result.get()); ++row)
                             skills.push_back({text(result, row, 0),
                                               optional_real(result, row, 5)
                                                   .value_or(shown_mastery(real(result, row, 1), real(result, row, 3),
                                                                           real(result, row, 4))),
                                               integer(result, row, 2)});
                         return skills;
                     });
    }

    StoreResult<MasteryModel> model_defaults(MasteryModel const& proposed) override
    {
        return transaction([&](PGconn* conn) -> StoreResult<MasteryModel> {
            // Processes starting together: the first insert wins and every one reads that.
            auto inserted = run(conn,
                                "INSERT INTO model_defaults (id, prior, learn, forget, guess, slip) "
                                "VALUES (1, $1, $2, $3, $4, $5) ON CONFLICT (id) DO NOTHING",
                                {number(proposed.prior), number(proposed.learn), number(proposed.forget),
                                 number(proposed.guess), number(proposed.slip)});
            if (!inserted) return std::unexpected(inserted.error());
            auto stored = run(conn, "SELECT prior, learn, forget, guess, slip FROM model_defaults WHERE id = 1");
            if (!stored) return std::unexpected(stored.error());
            return MasteryModel{real(*stored, 0, 0), real(*stored, 0, 1), real(*stored, 0, 2), real(*stored, 0, 3),
                                real(*stored, 0, 4)};
        });
    }

    StoreResult<void> check_ready() override
    {
        auto version = query("SELECT COALESCE(MAX(version), 0) FROM schema_version", {},
                             [](Result const& result) { return integer(result, 0, 0); });
        if (!version) return std::unexpected(version.error());
        std::int64_t known = std::end(migrations)[-1].version;
        if (*version > known) return std::unexpected(newer_schema_error(known, *version));
        return {};
    }

    StoreResult<std::string> signing_key(KeyGenerator const& generate) override
    {
        auto existing = query("SELECT pem FROM signing_keys WHERE id = 1", {}, [](Result const& result) {
            return PQntuples(result.get()) == 0 ? std::string() : text(result, 0, 0);
        });
        if (!existing) return existing;
        if (!existing->empty()) return existing;
        auto pem = generate();
        if (!pem) return std::unexpected(StoreError{StoreErrorKind::failure, pem.error()});
        // Another process may have stored its key meanwhile; the first one stored wins for everyone.
        auto stored = command("INSERT INTO signing_keys (id, pem) VALUES (1, $1) ON CONFLICT (id) DO NOTHING", {*pem});
        if (!stored) return std::unexpected(stored.error());
        return query("SELECT pem FROM signing_keys WHERE id = 1", {},
                     [](Result const& result) { return text(result, 0, 0); });
    }

    bool keeps_throttle() const override { return true; }

    StoreResult<void> step_throttle(ThrottleRules const& rules, ThrottleKeys const& keys,
                                    ThrottleStep const& step) override
    {
        std::string pair_key = "\\x" + hex_encode(keys.pair);
        std::string address_key = "\\x" + hex_encode(keys.address);
        bool new_pair = false;
        bool new_address = false;
        auto stepped = transaction([&](PGconn* conn) -> StoreResult<void> {
            auto loaded = run(conn, throttle_load_sql, {pair_key, address_key});
            if (!loaded) return std::unexpected(loaded.error());
            auto instant = [&](int column) { return ThrottleInstant(integer(*loaded, 0, column)); };
            ThrottleEntries entries;
            if (integer(*loaded, 0, 3) != 0)
                entries.pair = PairState{static_cast<int>(integer(*loaded, 0, 0)),
                                         static_cast<int>(integer(*loaded, 0, 1)), instant(2), instant(3), instant(4)};
            if (integer(*loaded, 0, 7) != 0)
                entries.address = AddressState{real(*loaded, 0, 5), real(*loaded, 0, 6), instant(7)};
            bool had_pair = entries.pair.has_value();
            bool had_address = entries.address.has_value();
            step(entries, instant(8));
            new_pair = !had_pair && entries.pair;
            new_address = !had_address && entries.address;

            PairState pair = entries.pair.value_or(PairState{});
            AddressState address = entries.address.value_or(AddressState{});
            auto count = [](auto instant) { return number(static_cast<std::int64_t>(instant.count())); };
            auto stored = run(conn, throttle_store_sql,
                              {pair_key, address_key, entries.pair ? "true" : "false",
                               number(std::int64_t{pair.failures}), number(std::int64_t{pair.charged}),
                               count(pair.next_allowed), count(pair.last_seen), count(pair.vouched_until),
                               count(stale_from(rules, pair)), entries.address ? "true" : "false",
                               number(address.names), number(address.failures), count(address.updated),
                               count(stale_from(rules, address))});
            if (!stored) return std::unexpected(stored.error());
            return {};
        });
        if (!stepped) return stepped;
        // Every process trims after each batch of entries it added, so a table holds at most a batch per
        // process more than the bound (server/README.md, Sign-in throttle).
        std::size_t batch = throttle_batch(rules);
        bool trim = false;
        if (new_pair) trim |= (m_new_throttle_pairs.fetch_add(1) + 1) % batch == 0;
        if (new_address) trim |= (m_new_throttle_addresses.fetch_add(1) + 1) % batch == 0;
        if (trim) {
            // Housekeeping: should it fail, the next batch tries again, and the sign-in is answered anyway.
            if (auto trimmed = trim_throttle(rules); !trimmed)
                std::fprintf(stderr, "storage: trimming the sign-in throttle failed: %s\n",
                             trimmed.error().message.c_str());
        }
        return {};
    }

private:
    static std::size_t throttle_batch(ThrottleRules const& rules)
    {
        return std::max<std::size_t>(1, rules.max_entries / 8);
    }

    // Drops stale entries, then, of a table still holding more than max_entries less a batch, the mildest
    // beyond that: pairs with the fewest wrong passwords (the oldest first among equals), addresses that
    // would leak empty soonest. Entries a step holds right now are skipped, never waited for, so a trim never
    // holds up a sign-in for long nor deadlocks with one.
    StoreResult<void> trim_throttle(ThrottleRules const& rules)
    {
        auto keep = static_cast<std::int64_t>(rules.max_entries - throttle_batch(rules));
        return transaction([&](PGconn* conn) -> StoreResult<void> {
            for (auto [table, mildest] :
                 {std::pair{"throttle_pairs", "failures, last_seen"}, std::pair{"throttle_addresses", "stale_from"}}) {
                std::string name = table;
                auto stale = run(conn, ("DELETE FROM " + name + " WHERE key IN (SELECT key FROM " + name
                                        + " WHERE stale_from <= (extract(epoch FROM clock_timestamp()) * 1000000)"
                                          "::bigint FOR UPDATE SKIP LOCKED)")
                                           .c_str());
                if (!stale) return std::unexpected(stale.error());
                auto rows = run(conn, ("SELECT count(*) FROM " + name).c_str());
                if (!rows) return std::unexpected(rows.error());
                std::int64_t over = integer(*rows, 0, 0) - keep;
                if (over <= 0) continue;
                auto forgotten = run(conn,
                                     ("DELETE FROM " + name + " WHERE key IN (SELECT key FROM " + name + " ORDER BY "
                                      + mildest + " LIMIT $1 FOR UPDATE SKIP LOCKED)")
                                         .c_str(),
                                     {number(over)});
                if (!forgotten) return std::unexpected(forgotten.error());
            }
            return {};
        });
    }

    static StoreResult<double> apply_outcome(PGconn* conn, std::string const& id, std::string_view skill,
                                             Outcome outcome, MasteryModel const& model)
    {
        auto created = run(conn,
                           "INSERT INTO skills (account_id, skill_name, mastery, attempts, shown) "
                           "VALUES ($1, $2, $3, 0, $3) ON CONFLICT (account_id, skill_name) DO NOTHING",
                           {id, skill, number(model.prior)});
        if (!created) return std::unexpected(created.error());
        // The row lock makes concurrent reports for this skill wait for each other.
        auto current = run(conn,
                           "SELECT mastery, shown FROM skills WHERE account_id = $1 AND skill_name = $2 "
                           "FOR UPDATE",
                           {id, skill});
        if (!current) return std::unexpected(current.error());
        double kept = real(*current, 0, 0);
        Belief after = model.answer({kept, optional_real(*current, 0, 1).value_or(model.posterior_of(kept))}, outcome);
        auto updated = run(conn,
                           "UPDATE skills SET mastery = $3, shown = $4, attempts = attempts + 1 "
                           "WHERE account_id = $1 AND skill_name = $2",
                           {id, skill, number(after.kept), number(after.shown)});
        if (!updated) return std::unexpected(updated.error());
        return after.shown;
    }

    static StoreResult<std::vector<LoggedAnswer>> answer_log_on(PGconn* conn, std::string_view skill)
    {
        auto rows = run(conn,
                        "SELECT account_id, sequence, correct, answered_at FROM answers "
                        "WHERE skill_name = $1 ORDER BY account_id, sequence",
                        {skill});
        if (!rows) return std::unexpected(rows.error());
        std::vector<LoggedAnswer> log;
        log.reserve(static_cast<std::size_t>(PQntuples(rows->get())));
        for (int row = 0; row < PQntuples(rows->get()); ++row) {
            log.push_back({integer(*rows, row, 0), integer(*rows, row, 1),
                           text(*rows, row, 2) == "t" ? Outcome::correct : Outcome::incorrect, integer(*rows, row, 3)});
        }
        return log;
    }

    // Inside the fit's transaction, under the exclusive parameters lock: no report is in flight.
    static StoreResult<SkillParameters> install_on(PGconn* conn, SkillParameters set)
    {
        auto version = run(conn, "SELECT COALESCE(MAX(version), 0) + 1 FROM skill_parameters WHERE skill_name = $1",
                           {set.skill_name});
        if (!version) return std::unexpected(version.error());
        set.version = integer(*version, 0, 0);
        MasteryModel const& m = set.model;
        auto inserted = run(conn,
                            "INSERT INTO skill_parameters (skill_name, version, prior, learn, forget, guess, "
                            "slip, answers, fitted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                            {set.skill_name, number(set.version), number(m.prior), number(m.learn), number(m.forget),
                             number(m.guess), number(m.slip), number(set.answers), number(set.fitted_at)});
        if (!inserted) return std::unexpected(inserted.error());
        auto log = answer_log_on(conn, set.skill_name);
        if (!log) return std::unexpected(log.error());
        std::vector<std::int64_t> accounts;
        std::vector<double> kept, shown;
        for (auto const& [account, belief] : replay_log(m, *log)) {
            accounts.push_back(account);
            kept.push_back(belief.kept);
            shown.push_back(belief.shown);
        }
        auto updated = run(conn,
                           "UPDATE skills SET mastery = replayed.mastery, shown = replayed.shown FROM "
                           "unnest($2::bigint[], $3::double precision[], $4::double precision[]) "
                           "AS replayed(account_id, mastery, shown) "
                           "WHERE skills.skill_name = $1 AND skills.account_id = replayed.account_id",
                           {set.skill_name, array_literal(accounts), array_literal(kept), array_literal(shown)});
        if (!updated) return std::unexpected(updated.error());
        return set;
    }

    template <typename Read>
    auto query(char const* sql, std::initializer_list<std::string_view> params, Read read)
        -> StoreResult<decltype(read(std::declval<Result const&>()))>
    {
        return with_connection([&](PGconn* conn) -> StoreResult<decltype(read(std::declval<Result const&>()))> {
            auto result = run(conn, sql, params);
            if (!result) return std::unexpected(result.error());
            return read(*result);
        });
    }

    StoreResult<void> command(char const* sql, std::initializer_list<std::string_view> params)
    {
        return with_connection([&](PGconn* conn) -> StoreResult<void> {
            auto result = run(conn, sql, params);
            if (!result) return std::unexpected(result.error());
            return {};
        });
    }

    // Runs `op` on a pooled connection. When the server was unreachable or the connection broke, nothing was
    // committed: it runs once more on a fresh connection (the pool drops the dead ones).
    template <typename Op>
    auto with_connection(Op op) -> decltype(op(nullptr))
    {
        for (int attempt = 1;; ++attempt) {
            auto lease = m_pool.borrow();
            auto result = lease ? op((*lease)->get()) : decltype(op(nullptr))(std::unexpected(lease.error()));
            if (result || result.error().kind != StoreErrorKind::unavailable || attempt == 2) return result;
        }
    }

    // Runs `body` between BEGIN and COMMIT, rolling back when it fails. A transaction cut off before its COMMIT
    // was sent is run once more on a fresh connection. One whose COMMIT got no answer may or may not have
    // committed: the server is asked, by the transaction's id, which it was; committed counts as done, aborted
    // as cut off before committing.
    template <typename Body>
    auto transaction(Body body) -> decltype(body(nullptr))
    {
        using Outcome = decltype(body(nullptr));
        for (int attempt = 1;; ++attempt) {
            std::string xid;
            std::optional<Outcome> settled;
            {
                auto lease = m_pool.borrow();
                if (!lease) {
                    settled = std::unexpected(lease.error());
                } else {
                    PGconn* conn = (*lease)->get();
                    // One round trip: the transaction's id is what its outcome can be asked by later.
                    Result begun(PQexec(conn, "BEGIN; SELECT txid_current()"));
                    if (PQresultStatus(begun.get()) != PGRES_TUPLES_OK) {
                        settled = std::unexpected(StoreError{
                            error_kind(conn, PQresultErrorField(begun.get(), PG_DIAG_SQLSTATE)), PQerrorMessage(conn)});
                    } else {
                        xid = text(begun, 0, 0);
                        auto outcome = body(conn);
                        if (!outcome) {
                            Result rollback(PQexec(conn, "ROLLBACK"));
                            settled = std::move(outcome);
                        } else if (auto committed = run(conn, "COMMIT"); committed) {
                            settled = std::move(outcome);
                        } else if (committed.error().kind != StoreErrorKind::unavailable) {
                            settled = std::unexpected(committed.error());
                        } else {
                            // The lease goes back (dropping the dead connection) before the server is asked.
                            lease->reset();
                            switch (commit_status(xid)) {
                            case CommitStatus::committed: return outcome;
                            case CommitStatus::aborted: settled = std::unexpected(committed.error()); break;
                            case CommitStatus::unknown:
                                std::fprintf(stderr,
                                             "storage: transaction %s sent COMMIT and the server could not "
                                             "be asked whether it committed; answered as not stored\n",
                                             xid.c_str());
                                return std::unexpected(committed.error());
                            }
                        }
                    }
                }
            }
            if (*settled || settled->error().kind != StoreErrorKind::unavailable || attempt == 2)
                return std::move(*settled);
        }
    }

    // Whether transaction `xid` committed, asked on a fresh connection for up to commit_check_time while the
    // server restarts; a transaction still in progress (its old backend finishing) is asked again.
    CommitStatus commit_status(std::string const& xid)
    {
        auto deadline = std::chrono::steady_clock::now() + commit_check_time;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = with_connection([&](PGconn* conn) { return run(conn, "SELECT txid_status($1)", {xid}); });
            if (status && !PQgetisnull(status->get(), 0, 0)) {
                std::string value = text(*status, 0, 0);
                if (value == "committed") return CommitStatus::committed;
                if (value == "aborted") return CommitStatus::aborted;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return CommitStatus::unknown;
    }

    Pool m_pool;
    // Throttle entries this process added, for trimming the tables after every batch of them.
    std::atomic<std::size_t> m_new_throttle_pairs{0};
    std::atomic<std::size_t> m_new_throttle_addresses{0};
};

}  // namespace

StoreResult<std::unique_ptr<Store>> open_postgres_store(std::string const& url)
{
    auto store = std::make_unique<PostgresStore>(url);
    if (auto migrated = store->migrate(); !migrated) return std::unexpected(migrated.error());
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace practice
