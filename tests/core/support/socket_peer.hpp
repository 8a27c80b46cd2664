// A loopback TLS peer that works connection by connection, for the tests of connection reuse: it
// answers each request as its script says and can then hang up on an idle connection, or read a
// request and hang up without answering, which an HTTP server library gives a test no hold on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"
#include "support/tls_server.hpp"

namespace brisvane::testing {

class SocketPeer {
public:
    /// What the peer does on a connection once it has dealt with a request.
    enum class Then {
        keep_open,  ///< wait for the next request
        close_tls,  ///< TLS close_notify, then TCP close
        close_tcp,  ///< TCP close with no close_notify
        reset,  ///< TCP reset
        stray_answer,  ///< write an answer nobody asked for (a 408), and keep the connection open
    };
    struct Step {
        bool answer = true;  ///< false: read the request, never answer it
        Then then = Then::keep_open;
    };

    /// Request n (counted over all connections) gets steps[n]; requests past the script are
    /// answered and their connection kept open.
    explicit SocketPeer(std::vector<Step> script = {});
    ~SocketPeer();
    SocketPeer(SocketPeer const&) = delete;
    SocketPeer& operator=(SocketPeer const&) = delete;

    /// https://127.0.0.1:<port>; `host` replaces the address (e.g. "localhost").
    [[nodiscard]] std::string base_url(std::string const& host = "127.0.0.1") const;

    /// One request as it arrived: the number of its connection (0, 1, ...) and its head.
    struct Received {
        int connection;
        std::string head;
    };
    [[nodiscard]] std::vector<Received> requests() const;
    /// The connection number of each request received so far.
    [[nodiscard]] std::vector<int> request_connections() const;

    /// A connection holds back what follows an answer until the test says its client has read the
    /// answer, as a peer closing an idle connection would; this lets them go and waits for them.
    void run_idle_steps();

private:
    void accept_loop();
    void serve(int connection, int fd);

    std::vector<Step> m_script;
    ServerContext m_context;
    LoopbackListener m_listener;
    mutable std::mutex m_mutex;
    std::condition_variable m_progress;
    bool m_stopping = false;
    bool m_idle = false;  // answered connections may carry out their next step
    std::vector<Received> m_requests;
    int m_steps_done = 0;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}  // namespace brisvane::testing
