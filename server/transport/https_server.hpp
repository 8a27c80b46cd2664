// The service's HTTPS transport: a few threads run every connection as a coroutine, with deadlines for each
// stage of a request and caps on open connections, so slow or idle clients cost a socket, never a thread.
#pragma once

#include "transport/address_block.hpp"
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
    /// Peers whose word on the client's address is taken: on TLS listeners they open each connection with
    /// a PROXY header; on plain listeners their X-Forwarded-For names the client.
    std::vector<AddressRange> trusted_proxies;
    /// Every listener speaks plain HTTP, for a proxy that ends TLS itself; only trusted proxies are served.
    bool plain_http = false;
    /// How long a stop waits for connections to answer what they hold and close; zero: twice the body timeout.
    std::chrono::seconds drain_timeout{0};
};

/// Where a listener's handlers run: on the connection's thread (cheap, CPU-only handlers) or on a separate
/// pool (handlers that wait on storage or hash passwords).
enum class HandlerWork { inline_, pooled };

class HttpsServer {
public:
    /// Loads the certificate chain and key (none for plain HTTP); an error text when they are unusable.
    static std::expected<std::unique_ptr<HttpsServer>, std::string> create(std::string const& cert_file,
                                                                           std::string const& key_file,
                                                                           TransportSettings settings);
    ~HttpsServer();
    HttpsServer(HttpsServer const&) = delete;
    HttpsServer& operator=(HttpsServer const&) = delete;

    /// Binds `address`:`port` (0 picks a free port) for `routes`; the port actually bound, or an error.
    [[nodiscard]] std::expected<int, std::string> listen(std::string const& name, std::string const& address, int port,
                                                         std::vector<Route> routes, HandlerWork work);
    /// Starts accepting on every listener; returns at once.
    void start();
    /// Stops accepting (taking in the connections already waiting to be accepted), answers every request on
    /// the connections it holds, those already sent behind others included, and closes each connection
    /// between requests, for the drain time; then closes the connections left and gives handlers still
    /// running twice the body timeout to finish (their replies are logged as not delivered). Joins the threads and
    /// returns 0 once every connection has ended; else the number of handlers still running, which keep using
    /// everything they were given (the store, the routes): the caller may then free none of it, and must end the
    /// process as it is.
    [[nodiscard]] std::size_t stop();
    /// True from the start of stop() on: a readiness check should then say "not ready".
    [[nodiscard]] bool draining() const;

    struct Impl;

private:
    explicit HttpsServer(std::unique_ptr<Impl> impl);
    static void drain(Impl& impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace practice
