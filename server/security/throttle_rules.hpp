// The sign-in throttle's rules as transitions of the two entries one attempt touches: the (address, name)
// pair's and the address's. The in-memory table of one process and the table PostgreSQL keeps for every
// process on a database both apply these, so both throttle alike.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace practice {

struct ThrottleRules {
    /// Wrong passwords for one name from one address before any wait; after that each one doubles the
    /// wait before the next try, from `first_delay` up to `max_delay`.
    int free_failures = 5;
    std::chrono::seconds first_delay{1};
    std::chrono::seconds max_delay{15 * 60};
    /// A name's count from an address is forgotten this long after its last attempt; a right password
    /// vouches for its name at that address for as long.
    std::chrono::seconds forget_after{24 * 60 * 60};
    /// Per address, wrong passwords are outstanding until a right password for their name takes them back,
    /// or until they leak away, one every `address_leak`. An attempt is refused when it would leave more
    /// than `address_names` names or more than `address_failures` wrong passwords outstanding. Names that
    /// signed in right from the address within `forget_after` are neither charged nor refused here.
    int address_names = 32;
    int address_failures = 64;
    std::chrono::seconds address_leak{5 * 60};
    /// Bound on remembered entries per table; entries have a fixed size (keys are digests), so this bounds
    /// the memory too, whatever the names. A full table first drops stale entries, then forgets its mildest
    /// eighth: names with the fewest wrong passwords from an address, addresses with the lowest levels.
    /// Nobody waits for room, and a throttled guesser is forgotten only once nearly the whole table holds
    /// entries at least as heavy as its own.
    std::size_t max_entries = 1 << 16;
};

/// A moment on the clock a throttle table keeps its times on, as time since that clock's epoch. One table,
/// one clock: a process's steady clock in memory, the database's clock for a table every process shares.
using ThrottleInstant = std::chrono::microseconds;

/// The first 128 bits of a SHA-256: every entry has the same size, however long the name.
using ThrottleKey = std::array<unsigned char, 16>;

/// The keys of the entries an attempt from `address` (counted by its block) for `username` touches.
struct ThrottleKeys {
    ThrottleKey pair;
    ThrottleKey address;
};
[[nodiscard]] ThrottleKeys throttle_keys(std::string_view address, std::string_view username);

struct PairState {
    int failures = 0;  // since the name's last right password from the address
    int charged = 0;  // of those, charged to the address
    ThrottleInstant next_allowed{};
    ThrottleInstant last_seen{};
    ThrottleInstant vouched_until{};  // a right password came from the address
};

struct AddressState {
    // Outstanding names and wrong passwords, each leaking at one per address_leak.
    double names = 0;
    double failures = 0;
    ThrottleInstant updated{};
};

/// The two entries of one attempt as a table holds them: empty when it holds none. A step fills in what it
/// creates; it never empties one.
struct ThrottleEntries {
    std::optional<PairState> pair;
    std::optional<AddressState> address;
};

/// Counts an attempt as a wrong password before its check runs, or refuses it with the seconds to wait.
[[nodiscard]] std::expected<void, std::chrono::seconds> begin_attempt(ThrottleRules const& rules,
                                                                      ThrottleEntries& entries, ThrottleInstant now);
/// The attempt had a wrong password: its wait starts now, when the answer is known.
void attempt_failed(ThrottleRules const& rules, ThrottleEntries& entries, ThrottleInstant now);
/// The attempt had the right password: forgets the pair's count, takes back from the address every wrong
/// password the pair had charged there, and vouches for the name at the address.
void attempt_succeeded(ThrottleRules const& rules, ThrottleEntries& entries, ThrottleInstant now);

/// From when an entry may be dropped without changing any answer: a pair `forget_after` its last attempt,
/// an address once its bucket has leaked empty. For addresses it also ranks how mild an entry is: the
/// sooner it empties, the fewer names and wrong passwords it holds.
[[nodiscard]] ThrottleInstant stale_from(ThrottleRules const& rules, PairState const& pair);
[[nodiscard]] ThrottleInstant stale_from(ThrottleRules const& rules, AddressState const& address);

}  // namespace practice
