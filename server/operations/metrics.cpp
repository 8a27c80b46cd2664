// Counters kept under one mutex: a request takes it once, for a few map lookups, after its reply is sent.
#include "operations/metrics.hpp"

#include "transport/text.hpp"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace practice {

namespace {

// This counts raw bytes, because the cut is made before the target is escaped.
constexpr std::size_t logged_target_bytes = 200;

// 2026-12-17T10:30:00.123Z
std::string utc_timestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    // strftime returns the length without the terminating null, so the milliseconds are written
    // over that null. The division truncates and %03ld pads: 7,900,000 ns becomes ".007Z".
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1'000'000);
    return text;
}

}  // namespace

// The log line is built and written before the mutex is taken, so a slow stderr holds up this
// caller but not the others that count. The result of the write is dropped: if it fails, the line
// is lost and the request is still counted.
void Metrics::request_done(std::string_view address, std::string_view method, std::string_view target, int status,
                           std::chrono::steady_clock::time_point started, bool delivered)
{
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string line = utc_timestamp() + " " + escape_for_log(address) + " " + escape_for_log(method) + " "
                       + escape_for_log(target.substr(0, logged_target_bytes));
    char tail[64];
    int n = std::snprintf(tail, sizeof tail, " %d %.1fms%s\n", status, seconds * 1000,
                          delivered ? "" : " not delivered");
    line.append(tail, static_cast<std::size_t>(n));
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());

    // The key is "METHOD route", which render() splits again at the first space. Cutting the
    // method to 16 bytes bounds its share of the key. m_namer is read without the lock, which is
    // why it must be set before the first request; without one, requests count under "other".
    std::string route = std::string(method.substr(0, 16)) + " " + (m_namer ? m_namer(method, target) : "other");
    std::lock_guard lock(m_mutex);
    // The status is part of this key but not of the latency key, so a route has one histogram
    // across all its statuses.
    ++m_requests[{route, status}];
    Latency& latency = m_latency[route];
    // Buckets are cumulative, as the Prometheus format wants: 0.03 s raises the eight buckets from
    // 0.05 up to 10. A request over 10 s raises none of them and shows only in count, which
    // render() prints as the +Inf bucket.
    for (std::size_t i = 0; i < std::size(Latency::bounds); ++i)
        if (seconds <= Latency::bounds[i]) ++latency.buckets[i];
    ++latency.count;
    latency.sum += seconds;
}

void Metrics::store_error(std::string_view kind)
{
    std::lock_guard lock(m_mutex);
    // The map's std::less<> lets find() take the string_view directly, so a string is built only
    // the first time a kind appears. render() prints a fixed list of kinds, so a new kind must be
    // added there too.
    auto found = m_store_errors.find(kind);
    if (found == m_store_errors.end()) found = m_store_errors.emplace(std::string(kind), 0).first;
    ++found->second;
}

void Metrics::throttle_decision(std::string_view decision)
{
    std::lock_guard lock(m_mutex);
    auto found = m_throttle.find(decision);
    if (found == m_throttle.end()) found = m_throttle.emplace(std::string(decision), 0).first;
    ++found->second;
}

std::string Metrics::render() const
{
    std::string out;
    auto line = [&](std::string const& name, std::string const& labels, double value) {
        char number[32];
        std::snprintf(number, sizeof number, "%.10g", value);
        out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
    };
    auto route_labels = [](std::string const& route) {
        auto space = route.find(' ');
        return "method=\"" + escape_for_log(route.substr(0, space)) + "\",route=\""
               + escape_for_log(route.substr(space + 1)) + "\"";
    };
    // Held until the text is complete, so a route's buckets, sum and count agree with each other.
    // Requests that finish meanwhile wait here to be counted. The atomic gauges are outside this
    // lock and are read one by one.
    std::lock_guard lock(m_mutex);
    out += "# HELP brisvane_practice_requests_total Requests answered, by method, route and status.\n"
           "# TYPE brisvane_practice_requests_total counter\n";
    for (auto const& [key, count] : m_requests)
        line("brisvane_practice_requests_total",
             route_labels(key.first) + ",status=\"" + std::to_string(key.second) + "\"", static_cast<double>(count));
    out += "# HELP brisvane_practice_request_seconds Time from a request's head to its reply sent.\n"
           "# TYPE brisvane_practice_request_seconds histogram\n";
    for (auto const& [route, latency] : m_latency) {
        std::string labels = route_labels(route);
        for (std::size_t i = 0; i < std::size(Latency::bounds); ++i) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", Latency::bounds[i]);
            line("brisvane_practice_request_seconds_bucket", labels + ",le=\"" + bound + "\"",
                 static_cast<double>(latency.buckets[i]));
        }
        line("brisvane_practice_request_seconds_bucket", labels + ",le=\"+Inf\"", static_cast<double>(latency.count));
        line("brisvane_practice_request_seconds_sum", labels, latency.sum);
        line("brisvane_practice_request_seconds_count", labels, static_cast<double>(latency.count));
    }
    out += "# HELP brisvane_practice_hashing_load Sign-ins and registrations on the hashing pool, running or waiting.\n"
           "# TYPE brisvane_practice_hashing_load gauge\n";
    line("brisvane_practice_hashing_load", "", hashing_load.load());
    out += "# HELP brisvane_practice_store_connections Database connections open, and lent to a request.\n"
           "# TYPE brisvane_practice_store_connections gauge\n";
    line("brisvane_practice_store_connections", "state=\"open\"", static_cast<double>(store_connections_open.load()));
    line("brisvane_practice_store_connections", "state=\"in_use\"",
         static_cast<double>(store_connections_in_use.load()));
    out += "# HELP brisvane_practice_store_errors_total Store operations that failed, by kind.\n"
           "# TYPE brisvane_practice_store_errors_total counter\n";
    // Going through fixed names rather than the map prints a zero for a kind that has not occurred
    // yet, so the series exists from the first scrape.
    for (char const* kind : {"unavailable", "failure"}) {
        auto found = m_store_errors.find(std::string_view(kind));
        line("brisvane_practice_store_errors_total", std::string("kind=\"") + kind + "\"",
             found == m_store_errors.end() ? 0 : static_cast<double>(found->second));
    }
    out += "# HELP brisvane_practice_signin_throttle_total Sign-in attempts the throttle admitted or refused.\n"
           "# TYPE brisvane_practice_signin_throttle_total counter\n";
    for (char const* decision : {"admitted", "refused"}) {
        auto found = m_throttle.find(std::string_view(decision));
        line("brisvane_practice_signin_throttle_total", std::string("decision=\"") + decision + "\"",
             found == m_throttle.end() ? 0 : static_cast<double>(found->second));
    }
    return out;
}

Metrics& metrics()
{
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race to it.
    static Metrics instance;
    return instance;
}

std::atomic<bool>& draining()
{
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace practice
