// The connection-level test peer: blocking OpenSSL sockets, one thread per connection.
#include "support/socket_peer.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>
#include <strings.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_peer.hpp"

namespace brisvane::testing {
namespace {

constexpr std::string_view answer_text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 5\r\n\r\n[\"t\"]";
constexpr std::string_view stray_text = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";

/// Reads one request (head and Content-Length body) and keeps its head in `head`; false when the
/// connection ends first.
bool read_request(SSL* ssl, std::string& buffer, std::string& head)
{
    auto read_more = [&] {
        char chunk[4096];
        int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more())
            return false;
    std::size_t body_length = 0;
    for (std::size_t line = buffer.find("\r\n") + 2; line < head_end; line = buffer.find("\r\n", line) + 2)
        if (strncasecmp(buffer.c_str() + line, "content-length:", 15) == 0)
            body_length = std::stoul(buffer.substr(line + 15));
    while (buffer.size() < head_end + 4 + body_length)
        if (!read_more())
            return false;
    head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4 + body_length);
    return true;
}

void write_all(SSL* ssl, std::string_view text)
{
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
}

}  // namespace

SocketPeer::SocketPeer(std::vector<Step> script) : m_script(std::move(script))
{
    // A client that refuses the handshake hangs up while the peer still writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    auto const& certificates = test_certificates();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    m_context = context;
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificates.server_cert.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, certificates.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the socket peer's TLS set-up failed");

    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the socket peer could not listen");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

SocketPeer::~SocketPeer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    for (auto& thread : m_threads)
        thread.join();
    ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

std::string SocketPeer::base_url(std::string const& host) const
{
    return "https://" + host + ":" + std::to_string(m_port);
}

std::vector<SocketPeer::Received> SocketPeer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<int> SocketPeer::request_connections() const
{
    std::vector<int> connections;
    for (auto const& request : requests())
        connections.push_back(request.connection);
    return connections;
}

void SocketPeer::run_idle_steps()
{
    std::unique_lock lock(m_mutex);
    m_idle = true;
    m_progress.notify_all();
    m_progress.wait(lock, [this] { return m_steps_done == static_cast<int>(m_requests.size()); });
}

void SocketPeer::accept_loop()
{
    for (int connection = 0;; ++connection) {
        int fd = ::accept(m_listener, nullptr, nullptr);
        std::lock_guard lock(m_mutex);
        if (fd < 0 || m_stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        m_open_fds.push_back(fd);
        m_threads.emplace_back([this, connection, fd] { serve(connection, fd); });
    }
}

void SocketPeer::serve(int connection, int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, fd);
    std::string buffer, head;
    bool open = SSL_accept(ssl) == 1;
    while (open && read_request(ssl, buffer, head)) {
        Step step;
        {
            std::lock_guard lock(m_mutex);
            auto index = m_requests.size();
            m_requests.push_back({connection, head});
            if (index < m_script.size())
                step = m_script[index];
        }
        if (step.answer)
            write_all(ssl, answer_text);
        Then then = step.answer ? step.then : (step.then == Then::keep_open ? Then::close_tls : step.then);
        if (step.answer && then != Then::keep_open) {
            std::unique_lock lock(m_mutex);
            m_progress.wait(lock, [this] { return m_idle || m_stopping; });
        }
        if (then == Then::stray_answer)
            write_all(ssl, stray_text);
        if (then == Then::close_tls)
            SSL_shutdown(ssl);
        if (then == Then::reset) {
            linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        open = then == Then::keep_open || then == Then::stray_answer;
        if (!open) {
            std::lock_guard lock(m_mutex);
            std::erase(m_open_fds, fd);
            ::close(fd);
        }
        std::lock_guard lock(m_mutex);
        ++m_steps_done;
        m_progress.notify_all();
    }
    SSL_free(ssl);
    if (open) {
        std::lock_guard lock(m_mutex);
        std::erase(m_open_fds, fd);
        ::close(fd);
    }
}

}  // namespace brisvane::testing
