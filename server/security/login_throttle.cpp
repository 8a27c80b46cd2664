// The sign-in throttle: growing delays per (address, name), a leaky bucket per address.
#include "security/login_throttle.hpp"

#include "security/crypto.hpp"
#include "transport/address_block.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace practice {

namespace {

template <class Key>
Key digest_key(std::string_view text)
{
    auto digest = sha256(text);
    Key key;
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

template <class Key>
Key pair_key(std::string const& address_key, std::string_view username)
{
    // Length-prefixed, so no choice of name can collide with another address's entry.
    std::string text = std::to_string(address_key.size()) + ":" + address_key;
    text += username;
    return digest_key<Key>(text);
}

// Drops the `count` entries of `table` that rank lowest by `weight`, in one pass over the table.
template <class Table, class Weight>
void forget_lightest(Table& table, std::size_t count, Weight weight)
{
    std::vector<typename Table::iterator> entries;
    entries.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it)
        entries.push_back(it);
    count = std::min(count, entries.size());
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(),
                     [&](auto a, auto b) { return weight(a->second) < weight(b->second); });
    for (std::size_t i = 0; i < count; ++i)
        table.erase(entries[i]);
}

std::chrono::seconds ceil_seconds(LoginThrottle::Clock::duration wait)
{
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
}

}  // namespace

void LoginThrottle::leak(AddressState& state, Clock::time_point now) const
{
    double leaked = std::chrono::duration<double>(now - state.updated) / m_rules.address_leak;
    state.names = std::max(0.0, state.names - leaked);
    state.failures = std::max(0.0, state.failures - leaked);
    state.updated = now;
}

void LoginThrottle::sweep(Clock::time_point now)
{
    std::erase_if(m_pairs, [&](auto const& entry) { return now - entry.second.last_seen >= m_rules.forget_after; });
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        leak(it->second, now);
        it = it->second.names <= 0 && it->second.failures <= 0 ? m_addresses.erase(it) : std::next(it);
    }
}

void LoginThrottle::make_room(Clock::time_point now)
{
    sweep(now);
    // An eighth at a time, so a table kept full costs one pass per max_entries / 8 new entries.
    std::size_t batch = std::max<std::size_t>(1, m_rules.max_entries / 8);
    if (m_pairs.size() >= m_rules.max_entries)
        forget_lightest(m_pairs, m_pairs.size() - m_rules.max_entries + batch,
                        [](PairState const& state) { return std::pair(state.failures, state.last_seen); });
    if (m_addresses.size() >= m_rules.max_entries)
        forget_lightest(m_addresses, m_addresses.size() - m_rules.max_entries + batch,
                        [](AddressState const& state) { return state.names + state.failures; });
}

std::expected<void, std::chrono::seconds> LoginThrottle::begin_attempt(std::string_view address,
                                                                       std::string_view username, Clock::time_point now)
{
    std::string address_text = address_block(address);
    auto address_key = digest_key<Key>(address_text);
    auto key = pair_key<Key>(address_text, username);
    std::lock_guard lock(m_mutex);
    if (m_pairs.size() >= m_rules.max_entries || m_addresses.size() >= m_rules.max_entries) make_room(now);

    auto pair = m_pairs.find(key);
    if (pair != m_pairs.end() && now < pair->second.next_allowed)
        return std::unexpected(ceil_seconds(pair->second.next_allowed - now));
    bool vouched = pair != m_pairs.end() && now < pair->second.vouched_until;
    if (!vouched) {
        // A name already outstanding here takes no second place among the address's names: its further
        // typos are the pair's business (and still count as wrong passwords below).
        bool new_name = pair == m_pairs.end() || pair->second.charged == 0;
        auto bucket = m_addresses.find(address_key);
        if (bucket == m_addresses.end()) bucket = m_addresses.emplace(address_key, AddressState{0, 0, now}).first;
        AddressState& state = bucket->second;
        leak(state, now);
        double over = std::max(state.names + (new_name ? 1 : 0) - m_rules.address_names,
                               state.failures + 1 - m_rules.address_failures);
        if (over > 0)
            return std::unexpected(
                ceil_seconds(std::chrono::duration_cast<Clock::duration>(m_rules.address_leak * over)));
        state.names += new_name ? 1 : 0;
        state.failures += 1;
        if (pair == m_pairs.end()) pair = m_pairs.emplace(key, PairState{}).first;
        pair->second.charged += 1;
    } else if (pair == m_pairs.end()) {
        pair = m_pairs.emplace(key, PairState{}).first;
    }
    PairState& state = pair->second;
    state.failures += 1;
    state.last_seen = now;
    state.next_allowed = now + delay_after(state.failures);
    return {};
}

std::chrono::seconds LoginThrottle::delay_after(int failures) const
{
    int over = failures - m_rules.free_failures;
    if (over <= 0) return std::chrono::seconds(0);
    return std::min<std::chrono::seconds>(m_rules.first_delay * (std::int64_t{1} << std::min(over - 1, 30)),
                                          m_rules.max_delay);
}

void LoginThrottle::failed(std::string_view address, std::string_view username, Clock::time_point now)
{
    auto key = pair_key<Key>(address_block(address), username);
    std::lock_guard lock(m_mutex);
    auto pair = m_pairs.find(key);
    if (pair == m_pairs.end()) return;
    pair->second.next_allowed = std::max(pair->second.next_allowed, now + delay_after(pair->second.failures));
}

void LoginThrottle::succeeded(std::string_view address, std::string_view username, Clock::time_point now)
{
    std::string address_text = address_block(address);
    auto key = pair_key<Key>(address_text, username);
    std::lock_guard lock(m_mutex);
    auto pair = m_pairs.find(key);
    if (pair == m_pairs.end()) pair = m_pairs.emplace(key, PairState{}).first;
    PairState& state = pair->second;
    // The wrong passwords this name charged here were its owner's typos, not a sprayer's: the address
    // gets them back, and the name's next typos from here are the pair's business alone.
    if (state.charged > 0) {
        if (auto bucket = m_addresses.find(digest_key<Key>(address_text)); bucket != m_addresses.end()) {
            leak(bucket->second, now);
            bucket->second.names = std::max(0.0, bucket->second.names - 1);
            bucket->second.failures = std::max(0.0, bucket->second.failures - state.charged);
        }
    }
    state = PairState{.next_allowed = now, .last_seen = now, .vouched_until = now + m_rules.forget_after};
}

}  // namespace practice
