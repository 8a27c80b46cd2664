// The byte-level TLS peer on OpenSSL: blocking sockets with short time-outs, so a client that
// stops talking costs the test a few seconds at most, never a hang.
#include "support/raw_tls_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/test_peer.hpp"

namespace brisvane::testing {
namespace {

/// How long the peer waits for a client's bytes before it gives the connection up.
constexpr timeval receive_timeout{5, 0};

/// The Content-Length of a request head, 0 when it has none.
std::size_t content_length(std::string const& head)
{
    // The name begins with the line break before it, so a match can occur only at the start of a
    // header line, not inside a value. A head holding "\r\nContent-Length: 12\r\n" gives 12, as
    // strtoul skips the space and stops at the line break.
    constexpr std::string_view name = "\r\ncontent-length:";
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        // The size check comes first so that the comparison never starts on a tail shorter than
        // the name.
        if (head.size() - at >= name.size() && strncasecmp(head.c_str() + at, name.data(), name.size()) == 0)
            return std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
    }
    return 0;
}

}  // namespace

// Owns the OpenSSL context. SSL_CTX_free accepts null, so a failed SSL_CTX_new needs no case of
// its own.
struct RawTlsPeer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

RawTlsPeer::RawTlsPeer(std::string reply, Ending ending) : m_reply(std::move(reply)), m_ending(ending)
{
    auto const& certificates = test_certificates();
    // The destructor does not run when a constructor throws, so the context stays in a unique_ptr
    // through the steps that can fail and is released to m_tls after them.
    auto tls = std::make_unique<Tls>();
    tls->context = SSL_CTX_new(TLS_server_method());
    if (!tls->context || SSL_CTX_use_certificate_file(tls->context, certificates.server_cert.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(tls->context, certificates.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the raw TLS peer's set-up failed");

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, which lets the kernel pick a free one; getsockname then writes the chosen
    // port back into the same address.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, SOMAXCONN) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the raw TLS peer could not listen");
    m_port = ntohs(address.sin_port);
    m_tls = tls.release();
    // The thread starts last because serve() reads the listener, the context and the reply without
    // a lock.
    m_thread = std::thread([this] { serve(); });
}

RawTlsPeer::~RawTlsPeer()
{
    // The order matters: the thread still uses the listener and the context until it is joined, so
    // both are released after that.
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listener);
    delete m_tls;
}

std::string RawTlsPeer::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> RawTlsPeer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawTlsPeer::serve()
{
    while (!m_stopping) {
        pollfd waiting{m_listener, POLLIN, 0};
        // A time-out or an error of poll leads back to the check of m_stopping, so an idle peer
        // ends within about 50 ms.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;  // wakes up now and then to notice the destructor
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
        answer(connection);
    }
}

void RawTlsPeer::answer(int connection)
{
    SSL* ssl = SSL_new(m_tls->context);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        // Before the blank line is found the first test alone decides, so npos never enters the
        // sum. With the blank line at 100 and a Content-Length of 20, reading goes on until 124
        // bytes have arrived.
        while (head_end == std::string::npos || request.size() < head_end + 4 + content_length(request)) {
            int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
            head_end = request.find("\r\n\r\n");
        }
        {
            // The request is recorded before the reply is written, so a client that has its reply
            // can already be found in requests(). The lock ends before the blocking write.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        SSL_write(ssl, m_reply.data(), static_cast<int>(m_reply.size()));
        if (m_ending == Ending::close_notify)
            SSL_shutdown(ssl);
    }
    // This stands outside the handshake branch, so a failed handshake ends in a reset too.
    if (m_ending == Ending::reset) {
        linger abort_on_close{1, 0};  // close() then sends RST instead of FIN
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is needed.
    SSL_free(ssl);
    ::close(connection);
    // OpenSSL keeps its error queue per thread, and this thread goes on to serve the next
    // connection.
    ERR_clear_error();
}

}  // namespace brisvane::testing
