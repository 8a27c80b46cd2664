// The sign-in throttle's rules: growing delays per (address, name), a leaky bucket per address.
#include "security/throttle_rules.hpp"

#include "security/crypto.hpp"
#include "transport/address_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace practice {

namespace {

ThrottleKey digest_key(std::string_view text)
{
    auto digest = sha256(text);
    ThrottleKey key;
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

std::chrono::seconds ceil_seconds(ThrottleInstant wait)
{
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
}

void leak(ThrottleRules const& rules, AddressState& state, ThrottleInstant now)
{
    double leaked = std::chrono::duration<double>(now - state.updated) / rules.address_leak;
    state.names = std::max(0.0, state.names - leaked);
    state.failures = std::max(0.0, state.failures - leaked);
    state.updated = now;
}

/// The wait after the `failures`-th wrong password.
std::chrono::seconds delay_after(ThrottleRules const& rules, int failures)
{
    int over = failures - rules.free_failures;
    if (over <= 0) return std::chrono::seconds(0);
    return std::min<std::chrono::seconds>(rules.first_delay * (std::int64_t{1} << std::min(over - 1, 30)),
                                          rules.max_delay);
}

}  // namespace

ThrottleKeys throttle_keys(std::string_view address, std::string_view username)
{
    std::string block = address_block(address);
    // Length-prefixed, so no choice of name can collide with another address's entry.
    std::string pair = std::to_string(block.size()) + ":" + block;
    pair += username;
    return {digest_key(pair), digest_key(block)};
}

std::expected<void, std::chrono::seconds> begin_attempt(ThrottleRules const& rules, ThrottleEntries& entries,
                                                        ThrottleInstant now)
{
    auto& pair = entries.pair;
    if (pair && now < pair->next_allowed) return std::unexpected(ceil_seconds(pair->next_allowed - now));
    bool vouched = pair && now < pair->vouched_until;
    if (!vouched) {
        // A name already outstanding here takes no second place among the address's names: its further
        // typos are the pair's business (and still count as wrong passwords below).
        bool new_name = !pair || pair->charged == 0;
        if (!entries.address) entries.address = AddressState{0, 0, now};
        AddressState& state = *entries.address;
        leak(rules, state, now);
        double over = std::max(state.names + (new_name ? 1 : 0) - rules.address_names,
                               state.failures + 1 - rules.address_failures);
        if (over > 0)
            return std::unexpected(
                ceil_seconds(std::chrono::duration_cast<ThrottleInstant>(rules.address_leak * over)));
        state.names += new_name ? 1 : 0;
        state.failures += 1;
        if (!pair) pair = PairState{};
        pair->charged += 1;
    } else if (!pair) {
        pair = PairState{};
    }
    pair->failures += 1;
    pair->last_seen = now;
    pair->next_allowed = now + delay_after(rules, pair->failures);
    return {};
}

void attempt_failed(ThrottleRules const& rules, ThrottleEntries& entries, ThrottleInstant now)
{
    if (!entries.pair) return;
    PairState& state = *entries.pair;
    state.next_allowed = std::max(state.next_allowed, now + delay_after(rules, state.failures));
}

void attempt_succeeded(ThrottleRules const& rules, ThrottleEntries& entries, ThrottleInstant now)
{
    if (!entries.pair) entries.pair = PairState{};
    PairState& state = *entries.pair;
    // The wrong passwords this name charged here were its owner's typos, not a sprayer's: the address
    // gets them back, and the name's next typos from here are the pair's business alone.
    if (state.charged > 0 && entries.address) {
        leak(rules, *entries.address, now);
        entries.address->names = std::max(0.0, entries.address->names - 1);
        entries.address->failures = std::max(0.0, entries.address->failures - state.charged);
    }
    state = PairState{.next_allowed = now, .last_seen = now, .vouched_until = now + rules.forget_after};
}

ThrottleInstant stale_from(ThrottleRules const& rules, PairState const& pair)
{
    return pair.last_seen + rules.forget_after;
}

ThrottleInstant stale_from(ThrottleRules const& rules, AddressState const& address)
{
    auto level = std::max(address.names, address.failures);
    return address.updated + std::chrono::ceil<ThrottleInstant>(rules.address_leak * level);
}

}  // namespace practice
