// A TLS peer scripted byte for byte, for answers no HTTP server library would send: a head cut off
// in the middle, then a clean TLS close or an abrupt one. It serves the test peer's certificate
// for 127.0.0.1, one connection at a time, on its own thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::testing {

class RawTlsPeer {
public:
    /// How the connection ends once the scripted bytes are written.
    enum class Ending {
        close_notify,  ///< a clean TLS close: close_notify, then the TCP connection is closed
        reset,         ///< no close_notify: the TCP connection is reset
    };

    /// Answers every request, once its head and Content-Length body have arrived, with exactly
    /// `reply`, then ends the connection as `ending` says.
    explicit RawTlsPeer(std::string reply, Ending ending = Ending::close_notify);
    ~RawTlsPeer();
    RawTlsPeer(RawTlsPeer const&) = delete;
    RawTlsPeer& operator=(RawTlsPeer const&) = delete;

    /// https://127.0.0.1:<port>
    [[nodiscard]] std::string base_url() const;
    /// The raw requests received so far, head and body, one per connection.
    [[nodiscard]] std::vector<std::string> requests() const;

    struct Tls;

private:
    void serve();
    void answer(int connection);

    std::string m_reply;
    Ending m_ending;
    Tls* m_tls = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace brisvane::testing
