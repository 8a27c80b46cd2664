// The service's HTTPS transport: a few threads run every connection as a coroutine, with deadlines for each
// stage of a request and caps on open connections, so slow or idle clients cost a socket, never a thread.
#pragma once

#include "transport/connection_registry.hpp"
#include "transport/http.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace practice {

struct TransportSettings {
    /// Threads running connections; 0 means one per core.
    int threads = 0;
    std::chrono::seconds handshake_timeout{10};
    /// From the start of the wait for a request (kept-alive connections included) to the end of its head.
    std::chrono::seconds head_timeout{10};
    /// For the body, and again for writing the reply.
    std::chrono::seconds body_timeout{10};
    ConnectionCaps caps;
    /// Threads hashing passwords (routes on Lane::hashing), and how many such requests may wait for one;
    /// past both the next is answered 503 with Retry-After at once.
    int hashing_threads = 2;
    int hashing_queue = 32;
};

/// Where a listener's handlers run: on the connection's thread (cheap, CPU-only handlers) or on a separate
/// pool (handlers that wait on storage or hash passwords).
enum class HandlerWork { inline_, pooled };

class HttpsServer {
public:
    /// Loads the certificate chain and key; an error text when they are unusable.
    static std::expected<std::unique_ptr<HttpsServer>, std::string> create(const std::string& cert_file,
                                                                           const std::string& key_file,
                                                                           TransportSettings settings);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    /// Binds `address`:`port` (0 picks a free port) for `routes`; the port actually bound, or an error.
    [[nodiscard]] std::expected<int, std::string> listen(const std::string& name, const std::string& address,
                                                         int port, std::vector<Route> routes, HandlerWork work);
    /// Starts accepting on every listener; returns at once.
    void start();
    /// Stops accepting, closes idle connections and lets requests in flight finish, for twice the body
    /// timeout; then closes the connections left and gives handlers still running as long again to finish
    /// (their replies are logged as not delivered). Joins the threads and returns 0 once every connection
    /// has ended; else the number of handlers still running, which keep using everything they were given
    /// (the store, the routes): the caller may then free none of it, and must end the process as it is.
    [[nodiscard]] std::size_t stop();

    struct Impl;

private:
    explicit HttpsServer(std::unique_ptr<Impl> impl);
    static void drain(Impl& impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace practice
