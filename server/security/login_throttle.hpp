// Slows down wrong passwords per (source address, user name) and per source address, in this process's
// memory (the throttle of a service on SQLite: one process). Guessing from one address gets a handful of
// tries a day while the account's owner, from their own address, is never held back by someone else's
// guesses; and a class signing in behind one address, typos and all, gets in.
#pragma once

#include "security/throttle_rules.hpp"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <expected>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace practice {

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
    struct KeyHash {
        std::size_t operator()(ThrottleKey const& key) const
        {
            std::size_t value;
            std::memcpy(&value, key.data(), sizeof value);
            return value;
        }
    };

    /// The table's entries for `keys`, copied out for a step of the rules.
    ThrottleEntries load(ThrottleKeys const& keys);
    /// Keeps what a step left in `entries`.
    void store(ThrottleKeys const& keys, ThrottleEntries const& entries);
    static ThrottleInstant instant(Clock::time_point now);
    void sweep(ThrottleInstant now);
    /// Sweeps, then forgets the mildest entries of each full table.
    void make_room(ThrottleInstant now);

    ThrottleRules m_rules;
    std::mutex m_mutex;
    std::unordered_map<ThrottleKey, PairState, KeyHash> m_pairs;
    std::unordered_map<ThrottleKey, AddressState, KeyHash> m_addresses;
};

}  // namespace practice
