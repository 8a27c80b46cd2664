// Connection caps that close the newest idle connections first: a flood of idle sockets loses its own
// latest ones, while older kept-alive clients and anyone sending a request keep theirs.
#include "transport/connection_registry.hpp"

#include "transport/address_block.hpp"

namespace practice {

std::optional<std::uint64_t> ConnectionRegistry::admit(std::string const& address, Closer close, Clock::time_point now)
{
    std::string block = address_block(address);
    std::lock_guard lock(m_mutex);
    if (m_live >= m_caps.total && !evict_newest_idle(nullptr, now)) return std::nullopt;
    // Looked up only after the overall eviction, which may erase this block's count and would
    // leave an earlier iterator dangling.
    auto same = m_live_by_address.find(block);
    if (same != m_live_by_address.end() && same->second >= m_caps.per_address && !evict_newest_idle(&block, now))
        return std::nullopt;
    std::uint64_t id = m_next_id++;
    // The entry starts out idle as of now, yet cannot be evicted until idle_after has passed,
    // which gives a new client time to speak.
    m_entries.emplace(id, Entry{block, now, false, std::move(close)});
    ++m_live;
    ++m_live_by_address[block];
    return id;
}

bool ConnectionRegistry::evict_newest_idle(std::string const* address, Clock::time_point now)
{
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        Entry& entry = it->second;
        // Entries already closing are passed over: their slots were given back when they were
        // marked, so choosing one would free nothing.
        if (entry.closing || !entry.idle_since || now - *entry.idle_since < m_caps.idle_after) continue;
        if (address && entry.address != *address) continue;
        mark_closing(entry);
        return true;
    }
    return false;
}

// Needs m_mutex held and an entry not yet closing, or the counts would drop twice. The slot is
// free at once, while the entry stays in the map until remove().
void ConnectionRegistry::mark_closing(Entry& entry)
{
    entry.closing = true;
    --m_live;
    auto count = m_live_by_address.find(entry.address);
    // Blocks without live connections are dropped, so the map does not grow with every address
    // ever seen.
    if (--count->second == 0) m_live_by_address.erase(count);
    entry.close();
}

void ConnectionRegistry::set_idle(std::uint64_t id, bool idle, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    if (idle)
        it->second.idle_since = now;
    else
        it->second.idle_since.reset();
}

bool ConnectionRegistry::readdress(std::uint64_t id, std::string const& address, Clock::time_point now)
{
    std::string block = address_block(address);
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.closing) return false;
    // Settled before the cap check, since a connection already counted in a full block needs no
    // further room there.
    if (it->second.address == block) return true;
    auto same = m_live_by_address.find(block);
    if (same != m_live_by_address.end() && same->second >= m_caps.per_address && !evict_newest_idle(&block, now))
        return false;
    // Only the per-block counts move; m_live stays, because the connection was already part of the
    // total.
    auto old = m_live_by_address.find(it->second.address);
    if (--old->second == 0) m_live_by_address.erase(old);
    ++m_live_by_address[block];
    it->second.address = block;
    return true;
}

void ConnectionRegistry::set_nudge(std::uint64_t id, Closer nudge)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_entries.find(id); it != m_entries.end()) it->second.nudge = std::move(nudge);
}

void ConnectionRegistry::nudge_all()
{
    std::lock_guard lock(m_mutex);
    for (auto& [id, entry] : m_entries) {
        if (!entry.closing && entry.nudge) entry.nudge();
    }
}

void ConnectionRegistry::remove(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    if (!it->second.closing) {
        // The connection has already ended, so its closer becomes a no-op and mark_closing only
        // corrects the counts.
        it->second.close = [] {};
        mark_closing(it->second);
    }
    m_entries.erase(it);
}

void ConnectionRegistry::close_all()
{
    std::lock_guard lock(m_mutex);
    for (auto& [id, entry] : m_entries) {
        // mark_closing leaves m_entries itself alone, so this loop's iterators stay valid.
        if (!entry.closing) mark_closing(entry);
    }
}

std::size_t ConnectionRegistry::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace practice
