// Bookkeeping of open connections, for the caps on how many one address and everyone together may hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace practice {

struct ConnectionCaps {
    std::size_t total = 4096;
    std::size_t per_address = 1024;
    /// A connection counts as idle once it has waited this long for a request (or its handshake); a client
    /// that is about to speak is never taken for an idle one.
    std::chrono::milliseconds idle_after{1000};
};

/// Every method is safe from any thread. A connection's closer is called under the registry's lock and must
/// only post the close to the connection's own executor.
class ConnectionRegistry {
public:
    using Clock = std::chrono::steady_clock;
    using Closer = std::function<void()>;

    explicit ConnectionRegistry(ConnectionCaps caps) : m_caps(caps) { }

    /// Admits a new connection from `address`, idle until it has read a request. The per-address cap counts
    /// `address_block(address)`, an IPv6 /64 as one address. When a cap is reached, the newest idle
    /// connection (of that block, or of anyone for the overall cap) is closed to make room;
    /// nullopt, and nothing closed, when no connection there is idle.
    [[nodiscard]] std::optional<std::uint64_t> admit(std::string const& address, Closer close,
                                                     Clock::time_point now = Clock::now());
    /// Marks the connection as waiting for a request (idle) or working on one.
    void set_idle(std::uint64_t id, bool idle, Clock::time_point now = Clock::now());
    /// Counts the connection under `address` from now on (a proxied client's own, once its proxy has named
    /// it), making room there as admit() does; false, and nothing changed, when that block is at its cap
    /// with no idle connection to close.
    [[nodiscard]] bool readdress(std::uint64_t id, std::string const& address, Clock::time_point now = Clock::now());
    /// What to call, besides closing, when the service begins to stop: it must only post to the connection's
    /// own executor, like the closer.
    void set_nudge(std::uint64_t id, Closer nudge);
    /// Calls every live connection's nudge (the start of a shutdown).
    void nudge_all();
    /// Forgets a connection that has ended.
    void remove(std::uint64_t id);
    /// Closes every connection, busy ones too (the end of a shutdown's grace period).
    void close_all();
    /// Connections not yet removed, those being closed included.
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        std::string address;  // its block
        std::optional<Clock::time_point> idle_since;
        bool closing = false;
        Closer close;
        Closer nudge = {};
    };

    // Closes the newest idle entry (of `address`, or any when empty); false when there is none.
    bool evict_newest_idle(std::string const* address, Clock::time_point now);
    void mark_closing(Entry& entry);

    ConnectionCaps m_caps;
    mutable std::mutex m_mutex;
    std::uint64_t m_next_id = 1;
    // Keyed by id, which grows with time: the last idle entry is the newest idle one.
    std::map<std::uint64_t, Entry> m_entries;
    // Live (not closing) connections, overall and per address block.
    std::size_t m_live = 0;
    std::unordered_map<std::string, std::size_t> m_live_by_address;
};

}  // namespace practice
