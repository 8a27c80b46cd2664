// Slows down wrong passwords per (source address, user name) and per source address, in memory. Guessing from
// one address gets a handful of tries a day while the account's owner, from their own address, is never
// held back by someone else's guesses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
    /// A name's count from an address is forgotten this long after its last wrong password.
    std::chrono::seconds forget_after{24 * 60 * 60};
    /// Wrong passwords one address may have outstanding over all names; one is forgiven every
    /// `address_leak` (a leaky bucket), so the steady rate is 86400 / 300 = 288 a day.
    int address_burst = 20;
    std::chrono::seconds address_leak{5 * 60};
    /// Bound on remembered entries per table. A full table first drops stale entries, then forgets its
    /// mildest eighth: names with the fewest wrong passwords from an address, addresses with the lowest
    /// level. Nobody waits for room, and a throttled guesser is forgotten only once nearly the whole table
    /// holds entries at least as heavy as its own.
    std::size_t max_entries = 1 << 16;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(ThrottleRules rules = {}) : m_rules(rules) {}

    /// Counts an attempt as a wrong password before its check runs (so attempts in flight together cannot
    /// slip past), or refuses it with the seconds to wait.
    [[nodiscard]] std::expected<void, std::chrono::seconds> begin_attempt(std::string_view address,
                                                                         std::string_view username,
                                                                         Clock::time_point now = Clock::now());
    /// The attempt begun for `address` and `username` had a wrong password: its wait starts now, when the
    /// answer is known, however long the check took.
    void failed(std::string_view address, std::string_view username, Clock::time_point now = Clock::now());
    /// The attempt begun for `address` and `username` had the right password: takes its charge back and
    /// forgets the name's count from that address.
    void succeeded(std::string_view address, std::string_view username, Clock::time_point now = Clock::now());

private:
    struct PairState {
        int failures = 0;
        Clock::time_point next_allowed;
        Clock::time_point last_failure;
    };
    struct AddressState {
        double level = 0;  // outstanding failures, leaking at one per address_leak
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
    std::unordered_map<std::string, PairState> m_pairs;
    std::unordered_map<std::string, AddressState> m_addresses;
};

}  // namespace practice
