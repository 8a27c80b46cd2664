// Option parsing: "--name value" or "--name=value", each option checked as it is read.
#include "options.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace practice {

namespace {

// The fit subcommand reads and writes the service's storage: it takes these of the service's options.
constexpr std::array<std::string_view, 2> fit_storage = {"--data-dir", "--database"};

// The limits and thresholds in this text are typed by hand and nothing here ties them to the
// fitting code, so a change there has to be repeated here.
constexpr char const* fit_usage = R"(Usage: brisvane-practice fit [--dry-run] [--data-dir DIR | --database URL]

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

--data-dir and --database may also come from BRISVANE_PRACTICE_DATA_DIR and
BRISVANE_PRACTICE_DATABASE; the command line wins.
)";

// Reads a whole number and holds it to low..high, both included. from_chars ignores the locale and
// takes neither leading spaces nor a plus sign, and for an unsigned type no minus sign either.
// Callers name Number explicitly, so that the bounds convert to the field's type instead of taking
// part in deduction.
template <typename Number>
std::expected<Number, std::string> parse_number(std::string const& name, std::string const& text, Number low,
                                                Number high)
{
    Number value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for Number sets ec, and leftover characters show in end: "80x" stops at
    // the x and is refused. The range check comes last, so 70000 for a port parses as an int and
    // then fails against 65535.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value < low || value > high)
        return std::unexpected(name + " expects a number from " + std::to_string(low) + " to " + std::to_string(high)
                               + ", not \"" + text + "\"");
    return value;
}

// A probability strictly inside (0, 1), or within [0, 1) where zero is allowed, and below `ceiling`.
std::expected<double, std::string> parse_probability(std::string const& name, std::string const& text,
                                                     bool zero_allowed, double ceiling = 1)
{
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, so "0.1x" is refused. Both bounds are
    // comparisons that must hold, which also turns away "nan", since comparing with NaN is always
    // false, and "inf", which is not below the ceiling. The ceiling itself is excluded: 1 is
    // refused, 0.999 passes.
    bool ok = !text.empty() && end == text.c_str() + text.size() && value < ceiling
              && (zero_allowed ? value >= 0 : value > 0);
    // The message says 0.5 for any ceiling under 1, so an option with another ceiling needs this
    // wording changed as well.
    if (!ok)
        return std::unexpected(name + " expects a probability " + (zero_allowed ? "from 0" : "above 0") + " and below "
                               + (ceiling < 1 ? "0.5" : "1") + ", not \"" + text + "\"");
    return value;
}

using Setter = std::function<std::expected<void, std::string>(Options&, std::string const&)>;

// Joins a direct member of Options with a parser for its type to make a table entry. The field is
// assigned only after the parser succeeds, so a refused value leaves the options as they were.
// Both arguments are captured by copy, because the Setter lives on in the static table after this
// call returns. Settings nested in options.model or options.transport cannot be reached through
// one such member pointer and have their own lambdas.
template <typename Field, typename Parse>
Setter set(Field Options::*field, Parse parse)
{
    return [field, parse](Options& options, std::string const& text) -> std::expected<void, std::string> {
        auto value = parse(text);
        if (!value) return std::unexpected(value.error());
        options.*field = *value;
        return {};
    };
}

// The table that both passes of parse_options() work from: the environment loop walks it and the
// command line looks names up in it. An entry added here therefore gets its variable and both
// command-line forms at once, but its help text has to be added to usage_text() by hand. The fit
// subcommand accepts only the entries that fit_storage also names. The map is sorted, so with
// several bad variables the alphabetically first option is the one reported.
std::map<std::string, Setter> const& setters()
{
    // The name is kept as a bare pointer, which stays valid in the static table because the
    // callers pass string literals. Zero is in range, as it asks for a free port.
    auto port = [](char const* name) {
        return [name](const std::string& text) { return parse_number<int>(name, text, 0, 65535); };
    };
    // An empty text is refused, which covers both "--cert=" and a variable that is set but empty,
    // as getenv returns an empty string for that and not null.
    auto text_of = [](char const* name) {
        return [name](const std::string& text) -> std::expected<std::string, std::string> {
            if (text.empty()) return std::unexpected(std::string(name) + " expects a value");
            return text;
        };
    };
    // The same steps as set(), one level deeper: the member pointer selects a field of
    // options.model. The ceiling defaults to 1; guess and slip pass a lower one.
    auto probability = [](char const* name, bool zero_allowed, double MasteryModel::*field,
                          double ceiling = 1) -> Setter {
        return [=](Options& options, const std::string& text) -> std::expected<void, std::string> {
            auto value = parse_probability(name, text, zero_allowed, ceiling);
            if (!value) return std::unexpected(value.error());
            options.model.*field = *value;
            return {};
        };
    };
    // One second is the least accepted, so no deadline can be set to zero from here. The number is
    // read as a plain integer and only then becomes a duration, so units such as "10s" are
    // refused.
    auto transport_seconds = [](char const* name, std::chrono::seconds TransportSettings::*field) -> Setter {
        return [=](Options& options, const std::string& text) -> std::expected<void, std::string> {
            auto value = parse_number<std::int64_t>(name, text, 1, 3600);
            if (!value) return std::unexpected(value.error());
            options.transport.*field = std::chrono::seconds(*value);
            return {};
        };
    };
    // At least 1, so a cap of zero, under which no connection could stay open, cannot be given.
    // The field is a std::size_t, hence a minus sign already fails in parse_number().
    auto connection_cap = [](char const* name, std::size_t ConnectionCaps::*field) -> Setter {
        return [=](Options& options, const std::string& text) -> std::expected<void, std::string> {
            auto value = parse_number<std::size_t>(name, text, 1, 1'000'000);
            if (!value) return std::unexpected(value.error());
            options.transport.caps.*field = *value;
            return {};
        };
    };
    // Filled on the first call only. Each later call returns this same map, and parse_options()
    // depends on that when it compares an iterator from one call with the end() of another.
    static const std::map<std::string, Setter> table = {
        {"--knowledge-port", set(&Options::knowledge_port, port("--knowledge-port"))},
        {"--questions-port", set(&Options::questions_port, port("--questions-port"))},
        {"--only", set(&Options::services,
                       [](std::string const& text) -> std::expected<ServiceSet, std::string> {
                           // The match is exact, case included, unlike the words parse_switch()
                           // accepts.
                           if (text == "knowledge") return ServiceSet::knowledge;
                           if (text == "questions") return ServiceSet::questions;
                           return std::unexpected("--only expects knowledge or questions, not \"" + text + "\"");
                       })},
        {"--bind", set(&Options::bind_address, text_of("--bind"))},
        {"--cert", set(&Options::cert_file, text_of("--cert"))},
        {"--key", set(&Options::key_file, text_of("--key"))},
        {"--data-dir",
         set(&Options::data_dir,
             [](std::string const& text) -> std::expected<std::optional<std::filesystem::path>, std::string> {
                 // Whether the directory exists is not looked at here. The field is an optional:
                 // while it stays empty, open_store() falls back to default_data_dir().
                 if (text.empty()) return std::unexpected("--data-dir expects a directory");
                 return std::filesystem::path(text);
             })},
        {"--database", set(&Options::database_url,
                           [](std::string const& text) -> std::expected<std::optional<std::string>, std::string> {
                               // Only the scheme is checked; the rest of the URL goes on as given.
                               // The message leaves the value out, since a database URL can hold a
                               // password.
                               if (text.starts_with("postgresql://") || text.starts_with("postgres://")) return text;
                               return std::unexpected("--database expects a postgresql:// URL");
                           })},
        {"--seed", set(&Options::seed,
                       [](std::string const& text) -> std::expected<std::optional<std::uint64_t>, std::string> {
                           // Any 64-bit value is a seed, zero included. Since the field is an
                           // optional, a seed of 0 stays distinct from no seed at all.
                           auto value = parse_number<std::uint64_t>("--seed", text, 0, UINT64_MAX);
                           if (!value) return std::unexpected(value.error());
                           return *value;
                       })},
        {"--token-minutes", set(&Options::token_minutes,
                                [](std::string const& text) {
                                    // The upper limit works out at 10080 minutes, which is seven
                                    // days.
                                    return parse_number<std::int64_t>("--token-minutes", text, 0, 7 * 24 * 60);
                                })},
        {"--bkt-prior", probability("--bkt-prior", false, &MasteryModel::prior)},
        {"--bkt-learn", probability("--bkt-learn", true, &MasteryModel::learn)},
        {"--bkt-forget", probability("--bkt-forget", true, &MasteryModel::forget)},
        // At 0.5 or above a right answer would lower the belief in mastery.
        {"--bkt-guess", probability("--bkt-guess", false, &MasteryModel::guess, max_guess_or_slip)},
        {"--bkt-slip", probability("--bkt-slip", false, &MasteryModel::slip, max_guess_or_slip)},
        {"--threads",
         [](Options& options, std::string const& text) -> std::
                                                           expected<void, std::string> {
                                                               // The field belongs to options.transport, so this
                                                               // entry writes it itself instead of going through
                                                               // set(). A refused value returns before the
                                                               // assignment, as in set().
                                                               auto value = parse_number<int>("--threads", text, 1,
                                                                                              256);
                                                               if (!value) return std::unexpected(value.error());
                                                               options.transport.threads = *value;
                                                               return {};
                                                           }},
        {"--hashing-threads",
         [](Options& options, std::string const& text) -> std::
                                                           expected<void, std::string> {
                                                               // The least is 1, since sign-ins and registrations
                                                               // are hashed on these threads and would have none to
                                                               // run on at zero.
                                                               auto value = parse_number<int>("--hashing-threads", text,
                                                                                              1, 64);
                                                               if (!value) return std::unexpected(value.error());
                                                               options.transport.hashing_threads = *value;
                                                               return {};
                                                           }},
        {"--hashing-queue",
         [](Options& options, std::string const& text) -> std::
                                                           expected<void, std::string> {
                                                               // Zero is allowed here, unlike for the thread
                                                               // counts: it means that no sign-in or registration
                                                               // may wait for a hashing thread.
                                                               auto value = parse_number<int>("--hashing-queue", text,
                                                                                              0, 10'000);
                                                               if (!value) return std::unexpected(value.error());
                                                               options.transport.hashing_queue = *value;
                                                               return {};
                                                           }},
        {"--handshake-seconds", transport_seconds("--handshake-seconds", &TransportSettings::handshake_timeout)},
        {"--head-seconds", transport_seconds("--head-seconds", &TransportSettings::head_timeout)},
        {"--body-seconds", transport_seconds("--body-seconds", &TransportSettings::body_timeout)},
        {"--max-connections", connection_cap("--max-connections", &ConnectionCaps::total)},
        {"--max-connections-per-address",
         connection_cap("--max-connections-per-address", &ConnectionCaps::per_address)},
        {"--admin-listen",
         set(&Options::admin_listen,
             [](std::string const& text) -> std::expected<std::optional<std::pair<std::string, int>>, std::string> {
                 // ADDRESS:PORT, an IPv6 address in brackets: [::1]:9100.
                 auto colon = text.rfind(':');
                 // The last colon is the separator, because an IPv6 address has colons of its own:
                 // "[::1]:9100" splits into "[::1]" and "9100". Without a colon the address is
                 // left empty, and the check below returns before colon + 1 is computed from npos,
                 // which would wrap to 0.
                 std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
                 // Brackets come off only as a pair with something between them. "[]" is left as
                 // it is, and the search for stray brackets then refuses it, as it does "[::1"
                 // with its closing bracket missing.
                 if (address.size() > 2 && address.front() == '[' && address.back() == ']')
                     address = address.substr(1, address.size() - 2);
                 if (address.empty() || address.find_first_of("[]") != std::string::npos)
                     return std::unexpected("--admin-listen expects ADDRESS:PORT, not \"" + text + "\"");
                 auto port = parse_number<int>("--admin-listen's port", text.substr(colon + 1), 0, 65535);
                 if (!port) return std::unexpected(port.error());
                 return std::pair{address, *port};
             })},
        // Behind a proxy, and stopping for a rolling restart.
        {"--trusted-proxy",
         [](Options& options, std::string const& text) -> std::
                                                           expected<void, std::string> {
                                                               // Each call adds one range and none is removed here.
                                                               // Dropping the list that came from the environment
                                                               // is left to parse_options(), which knows where a
                                                               // value was given.
                                                               auto range = parse_address_range(text);
                                                               if (!range)
                                                                   return std::unexpected("--trusted-proxy: "
                                                                                          + range.error());
                                                               options.transport.trusted_proxies.push_back(*range);
                                                               return {};
                                                           }},
        {"--drain-seconds", transport_seconds("--drain-seconds", &TransportSettings::drain_timeout)},
        {"--ports-file",
         set(&Options::ports_file,
             [](std::string const& text) -> std::expected<std::optional<std::filesystem::path>, std::string> {
                 // Only an empty name is refused at this point; the file is not opened or created
                 // while options are read.
                 if (text.empty()) return std::unexpected("--ports-file expects a file name");
                 return std::filesystem::path(text);
             })},
    };
    return table;
}

// The service's on/off options, set by their name alone on the command line.
constexpr std::array<std::pair<std::string_view, bool TransportSettings::*>, 1> serve_switches = {
    {{"--listen-plain", &TransportSettings::plain_http}}};

// A switch's variable says on or off in so many words; anything else is a mistake, not "off".
std::expected<bool, std::string> parse_switch(std::string_view name, std::string const& text)
{
    // The comparison uses a lower-case copy, so "TRUE" and "Yes" count, while the message quotes
    // the text as it was given. The cast to unsigned char is needed because tolower is undefined
    // for negative char values. The words "on" and "off" are not among those accepted, and neither
    // is an empty text.
    std::string word;
    for (char c : text)
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "1" || word == "true" || word == "yes") return true;
    if (word == "0" || word == "false" || word == "no") return false;
    return std::unexpected(std::string(name) + " is on (1, true, yes) or off (0, false, no), not \"" + text + "\"");
}

// The blocks of a list variable, between commas and/or white space.
std::vector<std::string> list_items(std::string const& text)
{
    std::vector<std::string> items;
    std::string item;
    for (char c : text + ",") {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!item.empty()) items.push_back(std::exchange(item, {}));
        } else {
            item += c;
        }
    }
    return items;
}

// The one option that may be repeated: its variable holds the whole list, which the first one on the command
// line replaces.
constexpr std::string_view trusted_proxy = "--trusted-proxy";

}  // namespace

// BRISVANE_PRACTICE_DATABASE for --database.
std::string environment_name(std::string_view option)
{
    // The option must begin with its two dashes, which substr(2) drops; a name shorter than two
    // characters would make it throw. The rest maps character by character, so --data-dir becomes
    // BRISVANE_PRACTICE_DATA_DIR.
    std::string name = "BRISVANE_PRACTICE_";
    for (char c : option.substr(2))
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Works in a fixed order: variables of the table's options, variables of the switches, the command
// line, then the checks that involve several options. These come last because an option may still
// change until the final argument is read. The first error ends the parsing. The environment pass
// runs before any argument is seen, so a bad variable is reported even when --help is given.
std::expected<Options, std::string> parse_options(Command command, std::span<char* const> args)
{
    Options options;
    // The environment first, so that what the command line says wins; a bad value is refused like a bad option.
    for (auto const& [name, setter] : setters()) {
        // Skipped before the variable is read, so a service setting in the environment, even a
        // malformed one, has no bearing on a fit.
        if (command == Command::fit && std::ranges::find(fit_storage, name) == fit_storage.end()) continue;
        std::string variable = environment_name(name);
        char const* value = std::getenv(variable.c_str());
        if (!value) continue;
        if (name == trusted_proxy) {
            auto items = list_items(value);
            // A variable that is set but names no address is an error, so that it does not pass
            // for an empty list without notice.
            if (items.empty())
                return std::unexpected(variable + ": " + name
                                       + " expects addresses or ranges, between commas or spaces");
            for (auto const& item : items)
                if (auto applied = setter(options, item); !applied)
                    return std::unexpected(variable + ": " + applied.error());
        } else if (auto applied = setter(options, value); !applied) {
            return std::unexpected(variable + ": " + applied.error());
        }
        // Records that the option was given, from either source. settle_model_defaults() needs
        // this to tell a value someone chose from a built-in default that happens to be in the
        // same field.
        options.given.insert(name);
    }
    // Switches are not in the setter table because they take no value on the command line, though
    // their variables do. A variable that says off is recorded as given too.
    if (command == Command::serve) {
        for (auto const& [name, field] : serve_switches) {
            std::string variable = environment_name(name);
            char const* value = std::getenv(variable.c_str());
            if (!value) continue;
            auto on = parse_switch(name, value);
            if (!on) return std::unexpected(variable + ": " + on.error());
            options.transport.*field = *on;
            options.given.insert(std::string(name));
        }
    }
    // Kept apart from options.given, which by now also holds names from the environment. The
    // overriding rules below need to know what the command line itself has said so far.
    std::set<std::string> on_command_line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Returns at once, without the checks at the end, so help can be shown when --cert and
        // --key are absent. Arguments after it are not looked at.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        // Under the serve command this falls through to the table lookup, which has no such entry,
        // and ends as an unknown option.
        if (command == Command::fit && arg == "--dry-run") {
            options.dry_run = true;
            continue;
        }
        // The whole argument has to match, so "--listen-plain=1" is not taken as the switch and is
        // refused further down as unknown.
        if (auto on = std::ranges::find(serve_switches, arg, [](auto const& entry) { return entry.first; });
            command == Command::serve && on != serve_switches.end()) {
            options.transport.*on->second = true;
            options.given.insert(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        auto setter = setters().find(name);
        // For a fit, an option that the table knows but fit_storage does not is reported as
        // unknown, just like a misspelt one.
        bool taken = setter != setters().end()
                     && (command == Command::serve || std::ranges::find(fit_storage, name) != fit_storage.end());
        if (!taken) return std::unexpected("unknown option \"" + arg + "\"");
        // The next argument is taken whatever it looks like, and the index moves past it: in
        // "--cert --help" the certificate file is named "--help" and no help is shown.
        if (!value) {
            if (i + 1 >= args.size()) return std::unexpected(name + " expects a value");
            value = args[++i];
        }
        // The first use on the command line empties the list and later ones add to it. With A and
        // B in the environment and C then D as arguments, the result is C and D.
        if (name == trusted_proxy && !on_command_line.contains(name)) options.transport.trusted_proxies.clear();
        if (auto applied = setter->second(options, *value); !applied) return std::unexpected(applied.error());
        options.given.insert(name);
        // The storage named on the command line wins over the other kind named in the environment.
        if (name == "--data-dir" && !on_command_line.contains("--database")) options.database_url.reset();
        // The mirror of the line above. When both are named on the command line, neither clears
        // the other and both stay set, whichever comes first. That is what lets the fit check
        // below notice the conflict.
        if (name == "--database" && !on_command_line.contains("--data-dir")) options.data_dir.reset();
        // This has to follow the tests above. Were the name inserted earlier, --trusted-proxy
        // would always seem to have been seen already and the environment's list would never be
        // cleared.
        on_command_line.insert(name);
    }
    // A fit needs no certificate or ports, so it returns before the service's checks. Both
    // storages can be set here through two variables as well as two arguments. The service does
    // not make this test; open_store() then takes the database URL.
    if (command == Command::fit) {
        if (options.data_dir && options.database_url)
            return std::unexpected(std::string("give --data-dir or --database, not both"));
        return options;
    }
    // In plain mode only trusted proxies are served, so with an empty list no client could be
    // answered.
    if (options.transport.plain_http && options.transport.trusted_proxies.empty())
        return std::unexpected(std::string("--listen-plain serves trusted proxies only: give --trusted-proxy"));
    // Certificate and key are asked for only when TLS is spoken here. Either one may come from the
    // environment and the other from the command line, since only the final values count.
    if (!options.transport.plain_http && (options.cert_file.empty() || options.key_file.empty()))
        return std::unexpected(std::string("--cert and --key are required"));
    // Two listeners cannot share one port on the same address. Equal zeros are allowed, as each
    // then picks a free port, and with --only a single listener runs, so the other port does not
    // matter.
    if (options.services == ServiceSet::both && options.knowledge_port != 0
        && options.knowledge_port == options.questions_port)
        return std::unexpected(std::string("--knowledge-port and --questions-port must differ"));
    return options;
}

// Tries XDG_DATA_HOME, then HOME, and uses a variable only if it holds an absolute path; an empty
// or relative value counts as unset. With XDG_DATA_HOME=/srv/data the result is
// /srv/data/brisvane-practice. Nothing is created here.
std::expected<std::filesystem::path, std::string> default_data_dir()
{
    char const* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "brisvane-practice";
    char const* home = std::getenv("HOME");
    if (home && *home == '/') return std::filesystem::path(home) / ".local/share/brisvane-practice";
    return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set; give --data-dir"));
}

// The database URL goes first, so the data directory matters only without one. Both ways of
// finding the directory are brought to the same expected type, which leaves one place to turn a
// failure into a StoreError.
StoreResult<std::unique_ptr<Store>> open_store(Command command, Options const& options)
{
    if (options.database_url) return open_postgres_store(*options.database_url);
    auto dir = options.data_dir ? std::expected<std::filesystem::path, std::string>(*options.data_dir)
                                : default_data_dir();
    if (!dir) return std::unexpected(StoreError{StoreErrorKind::failure, dir.error()});
    // A fit works on an answer log that already exists. Looking for the file first makes a
    // mistyped directory an error before any store is opened there. The service skips this check,
    // since its first start has no database yet.
    if (command == Command::fit && !std::filesystem::exists(*dir / "practice.db"))
        return std::unexpected(StoreError{StoreErrorKind::failure, "no practice database in " + dir->string()});
    return open_sqlite_store(*dir);
}

// Hands this instance's values to the store and gets back those the database holds, which are the
// ones returned for use. Only options named in options.given can cause a refusal. With --bkt-learn
// 0.2 given and 0.15 stored, the start is refused; without the option, 0.15 is used and nothing is
// reported.
std::expected<MasteryModel, std::string> settle_model_defaults(Store& store, Options const& options)
{
    auto stored = store.model_defaults(options.model);
    if (!stored) return std::unexpected(stored.error().message);
    // The names must be spelled exactly as in the setter table, since they are looked up in
    // options.given. A parameter left out of this list would never be compared, and the stored
    // value would replace the given one without a word.
    const struct {
        char const* name;
        double MasteryModel::*field;
    } fields[] = {{"--bkt-prior", &MasteryModel::prior},
                  {"--bkt-learn", &MasteryModel::learn},
                  {"--bkt-forget", &MasteryModel::forget},
                  {"--bkt-guess", &MasteryModel::guess},
                  {"--bkt-slip", &MasteryModel::slip}};
    std::string differences;
    for (auto const& field : fields) {
        double here = options.model.*field.field;
        double there = (*stored).*field.field;
        // The comparison is exact, with no tolerance, so any difference between the two doubles
        // counts.
        if (!options.given.contains(field.name) || here == there) continue;
        char line[160];
        std::snprintf(line, sizeof line, "\n  %s %.10g here, %.10g in the database", field.name, here, there);
        differences += line;
    }
    // All differences are gathered before refusing, so one attempt to start shows every option
    // that has to change.
    if (!differences.empty())
        return std::unexpected("this instance's tracing defaults differ from those every instance on this database "
                               "uses:"
                               + differences
                               + "\nStart it with the database's values, or without those options to take them.");
    return *stored;
}

// Both texts are raw strings, printed with their line breaks and spacing as typed. The defaults
// and limits quoted in them are not computed from the settings, so a changed default or range has
// to be changed here too.
std::string usage_text(Command command)
{
    if (command == Command::fit) return fit_usage;
    return R"(Usage: brisvane-practice --cert FILE --key FILE [options]
       brisvane-practice fit [--data-dir DIR | --database URL]

Runs the practice services over HTTPS: knowledge tracing (accounts, sign-in,
skill mastery) and question generation (topics, questions).

Options:
  --cert FILE            server certificate chain, PEM (required)
  --key FILE             server private key, PEM (required)
  --knowledge-port N     knowledge-tracing port (default 8443; 0 picks a free port)
  --questions-port N     question-generation port (default 8444; 0 picks a free port)
  --only SERVICE         run only "knowledge" or only "questions"
  --bind ADDRESS         address to listen on (default 127.0.0.1, loopback only)
  --data-dir DIR         SQLite database and signing key
                         (default $XDG_DATA_HOME/brisvane-practice or
                         ~/.local/share/brisvane-practice)
  --database URL         use PostgreSQL at postgresql://... instead of SQLite; the
                         signing key is then kept in that database, so every
                         process on it signs and checks with the same key
  --seed N               fixed random seed for reproducible questions
  --token-minutes N      access token lifetime in minutes (default 15)
  --bkt-prior P          mastery before any answer (default 0.1)
  --bkt-learn P          chance of learning per answer (default 0.15)
  --bkt-forget P         chance of forgetting per answer (default 0)
  --bkt-guess P          chance of a correct guess, below 0.5 (default 0.2)
  --bkt-slip P           chance of a slip despite mastery, below 0.5 (default 0.1)
                         The --bkt-* values serve skills that have no fitted
                         parameters yet; "brisvane-practice fit" fits them
                         from the answer log (see "fit --help"). The first
                         start on a database records them there; later starts
                         take them from it, and refuse to start when a --bkt-*
                         option given differs.
  --ports-file FILE      write the bound ports there (lines knowledge_port=N,
                         questions_port=N and admin_port=N) before printing "ready"
  --admin-listen ADDRESS:PORT
                         serve /healthz, /readyz and /metrics over plain HTTP
                         there (loopback or a private network; [::1]:PORT for
                         IPv6); none of them is on the public ports
  --threads N            threads serving connections (default: one per core)
  --hashing-threads N    threads hashing passwords for sign-in and registration
                         (default 2); nothing else waits for them
  --hashing-queue N      sign-ins and registrations that may wait for a hashing
                         thread (default 32); past that the service answers 503
                         with Retry-After at once
  --handshake-seconds N  deadline for a connection's TLS handshake (default 10)
  --head-seconds N       deadline for a request's line and headers, counted from
                         the start of the wait for it (default 10)
  --body-seconds N       deadline for a request's body, and for writing the
                         reply (default 10)
  --max-connections N    open connections in all (default 4096)
  --max-connections-per-address N
                         open connections from one address (default 1024);
                         past either cap the newest idle connection is closed
  --trusted-proxy CIDR   a proxy whose word on the client's address is taken
                         (repeatable; an address or a range such as 10.0.0.0/8;
                         given on the command line, these replace the list of
                         BRISVANE_PRACTICE_TRUSTED_PROXY rather than add to it).
                         On HTTPS listeners such a peer must open every connection
                         with a PROXY protocol header (text or binary), or it is
                         closed; with --listen-plain the client is the rightmost
                         X-Forwarded-For entry that is not a trusted proxy. Other
                         peers' headers of either kind count for nothing
  --listen-plain         speak plain HTTP instead of HTTPS, for a proxy that ends
                         TLS itself: only --trusted-proxy peers are served, and
                         --cert and --key are not needed
  --drain-seconds N      on SIGINT or SIGTERM, how long requests already sent are
                         answered before the connections left are closed
                         (default twice --body-seconds)
  --help                 show this text

Every option may also be set in the environment: BRISVANE_PRACTICE_ and the
option's name in upper case with - as _ (BRISVANE_PRACTICE_DATABASE=URL for
--database URL), so a database URL need not show in the process list; the
command line wins. BRISVANE_PRACTICE_LISTEN_PLAIN is 1, true or yes for on and
0, false or no for off; BRISVANE_PRACTICE_TRUSTED_PROXY holds a list, its
addresses and ranges between commas or spaces. A bad value is refused like a bad
option. PostgreSQL's own PG* variables apply as usual.

Once every listener accepts connections the service prints "ready" on stdout.
The bound addresses are also logged on stderr as "knowledge: https://HOST:PORT"
and "questions: https://HOST:PORT". Then one line per request follows on stderr.
SIGINT or SIGTERM stops it cleanly. Bad options exit with status 2; a database
whose schema is newer than this binary knows, with status 3 (it is left as it
is); any other failure to start, with status 1.
)";
}

}  // namespace practice
