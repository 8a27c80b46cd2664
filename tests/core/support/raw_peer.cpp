// The scripted TLS peer on OpenSSL: blocking sockets, one thread per connection.
#include "support/raw_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace brisvane::testing {

RawStep send(std::string bytes)
{
    return {RawStep::Kind::send, std::move(bytes)};
}
RawStep pause(std::chrono::milliseconds wait)
{
    return {RawStep::Kind::pause, {}, wait};
}
RawStep send_forever(std::string bytes)
{
    return {RawStep::Kind::send_forever, std::move(bytes)};
}
RawStep close_cleanly()
{
    return {RawStep::Kind::close_cleanly, {}};
}
RawStep close_abruptly()
{
    return {RawStep::Kind::close_abruptly, {}};
}

RawPeer::RawPeer(std::vector<RawStep> script, Identity identity)
        : m_script(std::move(script)), m_context(make_server_context(identity))
{
    // Starts last, once the script and the TLS context that the connection threads use are in
    // place. The accept wait of 50 ms bounds how long a stop request goes unnoticed.
    m_acceptor = std::thread([this] {
        while (!m_stopping) {
            int client = m_listener.accept(std::chrono::milliseconds(50));
            if (client >= 0) m_connections.emplace_back([this, client] { serve(client); });
        }
    });
}

RawPeer::~RawPeer()
{
    // The order matters: only the acceptor adds connection threads, so the list can be walked once
    // that thread has ended.
    m_stopping = true;
    m_acceptor.join();
    for (auto& connection : m_connections)
        connection.join();
}

std::string RawPeer::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(m_listener.port());
}

void RawPeer::serve(int client)
{
    // A client that connects and then says nothing must not hold the peer's shutdown for ever.
    timeval patience{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(m_context.get()), SSL_free);
    SSL_set_fd(ssl.get(), client);
    std::string received;
    // The request is read only after a successful handshake, and only a request read successfully
    // is counted.
    bool open = SSL_accept(ssl.get()) == 1 && read_request(ssl.get(), received);
    if (open) ++m_requests;
    for (auto const& step : m_script) {
        // A failed write, a closing step or shutdown ends the script, and the steps left are
        // skipped.
        if (!open || m_stopping) break;
        switch (step.kind) {
        case RawStep::Kind::send: open = write_all(ssl.get(), step.bytes); break;
        // The pause is not interrupted by shutdown, so the destructor may wait for the whole of
        // it.
        case RawStep::Kind::pause: std::this_thread::sleep_for(step.wait); break;
        case RawStep::Kind::send_forever:
            // Ends only on a failed write or on shutdown, and either also ends the script, so a
            // step placed after this one does not run.
            while (open && !m_stopping)
                open = write_all(ssl.get(), step.bytes);
            break;
        case RawStep::Kind::close_cleanly:
            // Sends TLS's closing alert, so the client can tell a finished stream from a cut one;
            // the abrupt close below sends none.
            SSL_shutdown(ssl.get());
            open = false;
            break;
        case RawStep::Kind::close_abruptly:
            reset_on_close(client);
            open = false;
            break;
        }
    }
    ::close(client);
}

}  // namespace brisvane::testing
