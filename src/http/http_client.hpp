// The HTTPS client: one owner carries every request (libcurl's multi handle on Linux, a WinHTTP
// session on Windows), so that a task waiting for an answer holds no worker thread. On Linux a
// finished connection and its TLS session serve later requests to the same scheme, host and port;
// on Windows each request gets a fresh connection. Nothing else passes between requests.
#pragma once

#include <chrono>
#include <coroutine>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_request.hpp"
#include "runtime/worker_pool.hpp"

namespace brisvane {

/// Bounds on every transfer. The defaults are the product's; tests shorten them to reach a
/// time-out or the body cap quickly.
struct TransferLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds exchange_timeout{120'000};
    std::size_t max_body_bytes = 16 * 1024 * 1024;  ///< answers are small JSON documents
    long max_redirects = 10;
};

class HttpClient {
public:
    using Completion = std::move_only_function<void(HttpOutcome)>;

    /// Makes a client whose completions are run on `pool`, which must outlive it.
    /// On Linux libcurl's TLS stack starts with the first request, and with it the network thread,
    /// or, for a pool of no threads, the network's turns on the thread that serves the pool.
    /// SSL_CERT_FILE and SSL_CERT_DIR, when set, name the trust store instead of the system's.
    [[nodiscard]] static std::expected<std::unique_ptr<HttpClient>, std::string> start(WorkerPool& pool,
                                                                                       TransferLimits limits = {});

    /// Fails the transfers still in flight as send failures and joins the network thread.
    ~HttpClient();

    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    /// Queues one request; `done` receives its outcome exactly once, on a worker thread.
    void submit(HttpRequest request, Completion done);

    class SendAwaiter;
    /// `co_await client.send(request)`: suspends the task until the outcome is in. A bearer token
    /// that cannot stand in a header value fails at once with "builder error"; nothing is sent.
    [[nodiscard]] SendAwaiter send(HttpRequest request);

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

class HttpClient::SendAwaiter {
public:
    SendAwaiter(HttpClient& client, HttpRequest request, std::optional<HttpOutcome> early)
            : m_client(client), m_request(std::move(request)), m_outcome(std::move(early))
    {
    }
    bool await_ready() const noexcept { return m_outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> task)
    {
        m_client.submit(std::move(m_request), [this, task](HttpOutcome outcome) mutable {
            m_outcome = std::move(outcome);
            task.resume();
        });
    }
    HttpOutcome await_resume() { return std::move(*m_outcome); }

private:
    HttpClient& m_client;
    HttpRequest m_request;
    std::optional<HttpOutcome> m_outcome;
};

}  // namespace brisvane
