// Slows down wrong passwords per (source address, user name) and per source address, in memory. Guessing from
// one address gets a handful of tries a day while the account's owner, from their own address, is never
// held back by someone else's guesses; and a class signing in behind one address, typos and all, gets in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(ThrottleRules rules = {}) : m_rules(rules) { }

    /// Counts an attempt as a wrong password before its check runs (so attempts in flight together cannot
    /// slip past), or refuses it with the seconds to wait.
    [[nodiscard]] std::expected<void, std::chrono::seconds> begin_attempt(std::string_view address,
                                                                          std::string_view username,
                                                                          Clock::time_point now = Clock::now());
    /// The attempt begun for `address` and `username` had a wrong password: its wait starts now, when the
    /// answer is known, however long the check took.
    void failed(std::string_view address, std::string_view username, Clock::time_point now = Clock::now());
    /// The attempt begun for `address` and `username` had the right password: forgets the name's count
    /// from that address, takes back from the address every wrong password it had charged for the name,
    /// and vouches for the name there.
    void succeeded(std::string_view address, std::string_view username, Clock::time_point now = Clock::now());

private:
    /// The first 128 bits of a SHA-256: every entry has the same size, however long the name.
    using Key = std::array<unsigned char, 16>;
    struct KeyHash {
        std::size_t operator()(Key const& key) const
        {
            std::size_t value;
            std::memcpy(&value, key.data(), sizeof value);
            return value;
        }
    };
    struct PairState {
        int failures = 0;  // since the name's last right password from the address
        int charged = 0;  // of those, charged to the address
        Clock::time_point next_allowed;
        Clock::time_point last_seen;
        Clock::time_point vouched_until;  // a right password came from the address
    };
    struct AddressState {
        // Outstanding names and wrong passwords, each leaking at one per address_leak.
        double names = 0;
        double failures = 0;
        Clock::time_point updated;
    };

    void leak(AddressState& state, Clock::time_point now) const;
    /// The wait after the `failures`-th wrong password.
    [[nodiscard]] std::chrono::seconds delay_after(int failures) const;
    void sweep(Clock::time_point now);
    /// Sweeps, then forgets the mildest entries of each full table.
    void make_room(Clock::time_point now);

    ThrottleRules m_rules;
    std::mutex m_mutex;
    std::unordered_map<Key, PairState, KeyHash> m_pairs;
    std::unordered_map<Key, AddressState, KeyHash> m_addresses;
};

}  // namespace practice
