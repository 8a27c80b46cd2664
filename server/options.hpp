// Command-line options of brisvane-practice and its fit subcommand, and the store they name.
#pragma once

#include "learning/mastery.hpp"
#include "store/store.hpp"
#include "transport/https_server.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

namespace practice {

enum class ServiceSet { both, knowledge, questions };

/// What the process does: run the services, or `brisvane-practice fit`.
enum class Command { serve, fit };

struct Options {
    int knowledge_port = 8443;
    int questions_port = 8444;
    ServiceSet services = ServiceSet::both;
    std::string bind_address = "127.0.0.1";
    std::string cert_file;
    std::string key_file;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> database_url;
    std::optional<std::uint64_t> seed;
    std::int64_t token_minutes = 15;
    MasteryModel model;
    std::optional<std::filesystem::path> ports_file;
    /// The admin listener's address and port (plain HTTP: /healthz, /readyz, /metrics); none by default.
    std::optional<std::pair<std::string, int>> admin_listen;
    TransportSettings transport;
    /// Every option set, from the command line or the environment, by name ("--bkt-learn").
    std::set<std::string> given;
    bool dry_run = false;  // fit: fit and print, write nothing
    bool help = false;
};

/// Parses the arguments of `command` (after the program name, or after "fit"); an error text for anything
/// unknown to that command, missing or out of range. Each option may also come from the environment, as
/// BRISVANE_PRACTICE_ and its name in upper case with - as _ (BRISVANE_PRACTICE_DATABASE for --database);
/// an option given on the command line wins over its variable. --listen-plain's variable is 1/true/yes or
/// 0/false/no; --trusted-proxy's is a list, which the option on the command line replaces.
[[nodiscard]] std::expected<Options, std::string> parse_options(Command command, std::span<char* const> args);

/// The --help text of `command`.
[[nodiscard]] std::string usage_text(Command command);

/// $XDG_DATA_HOME/brisvane-practice, falling back to ~/.local/share/brisvane-practice.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_data_dir();

/// The store the options name: PostgreSQL for --database, else SQLite in the data directory. The service
/// creates the database there on first start; a fit has nothing to read in a directory the service never used
/// and refuses it rather than make one.
/// Errors keep their kind, so the caller can tell a database ahead of this binary (exit_newer_schema).
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_store(Command command, Options const& options);

/// The tracing defaults to serve with: those stored in the database (recorded there by the first process to
/// start on it), with which the --bkt-* options given must agree; an error naming each that differs.
[[nodiscard]] std::expected<MasteryModel, std::string> settle_model_defaults(Store& store, Options const& options);

/// Exit statuses beside 0: 1 for a failure at start or while running, 2 for bad options, and this one for a
/// database whose schema is newer than this binary knows.
constexpr int exit_newer_schema = 3;

}  // namespace practice
