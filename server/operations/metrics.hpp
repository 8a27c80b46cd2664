// The process's counters for operators, read by the admin listener's /metrics in the Prometheus text format,
// and the access log line each request leaves. Uses only the log escaping of transport/text, so every layer,
// the transport included, can count here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace practice {

class Metrics {
public:
    /// The route a request counts under (its pattern, "/students/skills/{}/performance"), so that targets made
    /// up by clients cannot grow the table; set once at start, before any request.
    using RouteNamer = std::function<std::string(std::string_view method, std::string_view target)>;
    void set_route_namer(RouteNamer namer) { m_namer = std::move(namer); }

    /// Counts one answered request and writes its access log line (one write, so lines never interleave).
    void request_done(std::string_view address, std::string_view method, std::string_view target, int status,
                      std::chrono::steady_clock::time_point started, bool delivered);

    /// Requests on the hashing pool, running or waiting (the transport keeps it here).
    std::atomic<int> hashing_load{0};
    /// Store connections open and lent out, and store errors by kind ("unavailable", "failure").
    std::atomic<std::int64_t> store_connections_open{0};
    std::atomic<std::int64_t> store_connections_in_use{0};
    void store_error(std::string_view kind);
    /// Sign-in throttle decisions: "admitted" or "refused".
    void throttle_decision(std::string_view decision);

    /// Everything, in the Prometheus text exposition format (version 0.0.4).
    [[nodiscard]] std::string render() const;

private:
    struct Latency {
        static constexpr double bounds[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
        std::uint64_t buckets[std::size(bounds)] = {};
        std::uint64_t count = 0;
        double sum = 0;
    };

    RouteNamer m_namer;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::uint64_t> m_requests;  // (method and route, status)
    std::map<std::string, Latency> m_latency;  // by method and route
    std::map<std::string, std::uint64_t, std::less<>> m_store_errors;
    std::map<std::string, std::uint64_t, std::less<>> m_throttle;
};

/// The process's one set of counters.
Metrics& metrics();

/// Whether the instance should get traffic: cleared while it drains (the stop path sets it first thing), so a
/// balancer asking /readyz takes it out before its listeners close.
std::atomic<bool>& draining();

}  // namespace practice
