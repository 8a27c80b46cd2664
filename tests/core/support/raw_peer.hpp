// A TLS peer scripted byte by byte, for faults a well-behaved server cannot make: a head or body
// cut off (with or without a TLS close_notify), a wrong Content-Length, an endless body, an
// expired certificate. Each connection's request is read whole, then the script's steps run.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"
#include "support/tls_server.hpp"

namespace brisvane::testing {

struct RawStep {
    enum class Kind { send, pause, send_forever, close_cleanly, close_abruptly };
    Kind kind;
    std::string bytes;  ///< for send and send_forever
    std::chrono::milliseconds wait{0};  ///< for pause
};

/// Sends these bytes.
[[nodiscard]] RawStep send(std::string bytes);
/// Waits this long.
[[nodiscard]] RawStep pause(std::chrono::milliseconds wait);
/// Sends these bytes over and over until the client goes away.
[[nodiscard]] RawStep send_forever(std::string bytes);
/// Sends TLS close_notify, then closes the socket: a clean end of the stream.
[[nodiscard]] RawStep close_cleanly();
/// Resets the TCP connection with no close_notify: an abrupt end.
[[nodiscard]] RawStep close_abruptly();

class RawPeer {
public:
    using Identity = ServerIdentity;

    explicit RawPeer(std::vector<RawStep> script, Identity identity = Identity::localhost);
    ~RawPeer();
    RawPeer(RawPeer const&) = delete;
    RawPeer& operator=(RawPeer const&) = delete;

    /// https://127.0.0.1:<port>
    [[nodiscard]] std::string base_url() const;
    /// Requests read whole so far (a failed handshake reads none).
    [[nodiscard]] int requests() const { return m_requests.load(); }

private:
    void serve(int client);

    std::vector<RawStep> m_script;
    ServerContext m_context;
    LoopbackListener m_listener;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_requests{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;
};

}  // namespace brisvane::testing
