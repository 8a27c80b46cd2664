// The sign-in throttle in one process's memory: the rules' entries in two bounded hash tables.
#include "security/login_throttle.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace practice {

namespace {

// Drops the `count` entries of `table` that rank lowest by `weight`, in one pass over the table.
template <class Table, class Weight>
void forget_lightest(Table& table, std::size_t count, Weight weight)
{
    // Iterators are gathered first because nth_element has to reorder its range, and a hash table
    // cannot be reordered in place.
    std::vector<typename Table::iterator> entries;
    entries.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it)
        entries.push_back(it);
    // Keeps the nth position within the vector: a table of 3 asked to drop 5 drops 3.
    count = std::min(count, entries.size());
    // Only splits the lightest `count` from the rest, in no order within either part, which is
    // cheaper than a full sort.
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(),
                     [&](auto a, auto b) { return weight(a->second) < weight(b->second); });
    // Erasing from an unordered_map invalidates only the erased element's iterator, so the
    // remaining ones stay usable.
    for (std::size_t i = 0; i < count; ++i)
        table.erase(entries[i]);
}

// An empty result means the table holds no entry, which the rules treat differently from an entry
// whose counts are zero.
template <class Table>
auto copy_out(Table const& table, ThrottleKey const& key) -> std::optional<typename Table::mapped_type>
{
    auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace

ThrottleInstant LoginThrottle::instant(Clock::time_point now)
{
    return std::chrono::duration_cast<ThrottleInstant>(now.time_since_epoch());
}

// Works on both tables, so the caller must hold m_mutex and keep it until the matching store().
ThrottleEntries LoginThrottle::load(ThrottleKeys const& keys)
{
    return {copy_out(m_pairs, keys.pair), copy_out(m_addresses, keys.address)};
}

void LoginThrottle::store(ThrottleKeys const& keys, ThrottleEntries const& entries)
{
    // An empty optional leaves its table untouched. That loses nothing, since a step never empties
    // an entry it was given.
    if (entries.pair) m_pairs.insert_or_assign(keys.pair, *entries.pair);
    if (entries.address) m_addresses.insert_or_assign(keys.address, *entries.address);
}

void LoginThrottle::sweep(ThrottleInstant now)
{
    // A pair goes `forget_after` past its last attempt; an address at level 2 with a five-minute
    // leak goes ten minutes after its last update.
    std::erase_if(m_pairs, [&](auto const& entry) { return now >= stale_from(m_rules, entry.second); });
    std::erase_if(m_addresses, [&](auto const& entry) { return now >= stale_from(m_rules, entry.second); });
}

void LoginThrottle::make_room(ThrottleInstant now)
{
    // Stale entries go first, so live ones are forgotten only if a table is still full afterwards.
    sweep(now);
    // An eighth at a time, so a table kept full costs one pass per max_entries / 8 new entries.
    std::size_t batch = std::max<std::size_t>(1, m_rules.max_entries / 8);
    // The size check keeps the unsigned subtraction from wrapping. With the default 65536 entries,
    // a table exactly full drops 8192. Equal failure counts are settled by age, the longest unseen
    // going first.
    if (m_pairs.size() >= m_rules.max_entries)
        forget_lightest(m_pairs, m_pairs.size() - m_rules.max_entries + batch,
                        [](PairState const& state) { return std::pair(state.failures, state.last_seen); });
    if (m_addresses.size() >= m_rules.max_entries)
        forget_lightest(m_addresses, m_addresses.size() - m_rules.max_entries + batch,
                        [&](AddressState const& state) { return stale_from(m_rules, state); });
}

std::expected<void, std::chrono::seconds> LoginThrottle::begin_attempt(std::string_view address,
                                                                       std::string_view username, Clock::time_point now)
{
    auto keys = throttle_keys(address, username);
    // Held from load to store, so two attempts for one key cannot both start from the same count.
    // The keys are hashed before it is taken.
    std::lock_guard lock(m_mutex);
    // Must come before load(), because making room may erase the very entries this attempt would
    // read.
    if (m_pairs.size() >= m_rules.max_entries || m_addresses.size() >= m_rules.max_entries) make_room(instant(now));
    auto entries = load(keys);
    auto admitted = practice::begin_attempt(m_rules, entries, instant(now));
    // Runs for a refused attempt too, since the rules may have leaked the address's levels before
    // refusing.
    store(keys, entries);
    return admitted;
}

void LoginThrottle::failed(std::string_view address, std::string_view username, Clock::time_point now)
{
    auto keys = throttle_keys(address, username);
    std::lock_guard lock(m_mutex);
    auto entries = load(keys);
    attempt_failed(m_rules, entries, instant(now));
    store(keys, entries);
}

void LoginThrottle::succeeded(std::string_view address, std::string_view username, Clock::time_point now)
{
    auto keys = throttle_keys(address, username);
    std::lock_guard lock(m_mutex);
    // If the pair was forgotten while the password was checked, the step creates a new one, so
    // this can push the table past its bound until the next begin_attempt() trims it.
    auto entries = load(keys);
    attempt_succeeded(m_rules, entries, instant(now));
    store(keys, entries);
}

}  // namespace practice
