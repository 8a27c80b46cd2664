// The connection-level test peer: blocking OpenSSL sockets, one thread per connection.
#include "support/socket_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace brisvane::testing {
namespace {

// The body is the five bytes of ["t"], so changing it means changing the Content-Length with it.
constexpr std::string_view answer_text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 5\r\n\r\n[\"t\"]";
constexpr std::string_view stray_text = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";

}  // namespace

SocketPeer::SocketPeer(std::vector<Step> script)
        : m_script(std::move(script)), m_context(make_server_context(ServerIdentity::localhost))
{
    m_acceptor = std::thread([this] { accept_loop(); });
}

SocketPeer::~SocketPeer()
{
    {
        // Shutting the sockets down wakes threads blocked in a read. The lock keeps the list from
        // changing meanwhile.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor is joined first because it appends to m_threads; after that the list can be
    // walked without the lock.
    m_acceptor.join();
    for (auto& thread : m_threads)
        thread.join();
}

std::string SocketPeer::base_url(std::string const& host) const
{
    return "https://" + host + ":" + std::to_string(m_listener.port());
}

std::vector<SocketPeer::Received> SocketPeer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<int> SocketPeer::request_connections() const
{
    std::vector<int> connections;
    // requests() takes m_mutex itself, so this method must not hold it.
    for (auto const& request : requests())
        connections.push_back(request.connection);
    return connections;
}

void SocketPeer::run_idle_steps()
{
    std::unique_lock lock(m_mutex);
    // The flag is never cleared, so steps of later requests are no longer held back. The wait ends
    // when the steps done equal the requests recorded.
    m_idle = true;
    m_progress.notify_all();
    m_progress.wait(lock, [this] { return m_steps_done == static_cast<int>(m_requests.size()); });
}

void SocketPeer::accept_loop()
{
    for (int connection = 0;;) {
        int fd = m_listener.accept(std::chrono::milliseconds(50));
        std::lock_guard lock(m_mutex);
        // Checked under the lock that the destructor takes: a new socket is either listed before
        // the destructor walks the list or closed here.
        if (m_stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        m_open_fds.push_back(fd);
        // The capture takes the current number and then raises the counter, so connections are
        // numbered from 0.
        m_threads.emplace_back([this, connection = connection++, fd] { serve(connection, fd); });
    }
}

void SocketPeer::serve(int connection, int fd)
{
    SSL* ssl = SSL_new(m_context.get());
    SSL_set_fd(ssl, fd);
    std::string buffer;
    bool open = SSL_accept(ssl) == 1;
    while (open) {
        auto head = read_request(ssl, buffer);
        if (!head) break;
        Step step;
        {
            std::lock_guard lock(m_mutex);
            // The index counts requests over all connections. With a script of two steps, the
            // third request keeps the default Step: answered, and left open.
            auto index = m_requests.size();
            m_requests.push_back({connection, *head});
            if (index < m_script.size()) step = m_script[index];
        }
        if (step.answer) write_all(ssl, answer_text);
        // An unanswered request cannot simply stay open, or its client would wait on; keep_open
        // therefore becomes a TLS close.
        Then then = step.answer ? step.then : (step.then == Then::keep_open ? Then::close_tls : step.then);
        if (step.answer && then != Then::keep_open) {
            std::unique_lock lock(m_mutex);
            m_progress.wait(lock, [this] { return m_idle || m_stopping; });
        }
        if (then == Then::stray_answer) write_all(ssl, stray_text);
        if (then == Then::close_tls) SSL_shutdown(ssl);
        // The linger option takes effect at close(), so it is set before the descriptor is closed
        // below.
        if (then == Then::reset) reset_on_close(fd);
        open = then == Then::keep_open || then == Then::stray_answer;
        if (!open) {
            // Unlisting and closing happen under one lock, so the destructor cannot shut down a
            // descriptor number that has since been reused.
            std::lock_guard lock(m_mutex);
            std::erase(m_open_fds, fd);
            ::close(fd);
        }
        std::lock_guard lock(m_mutex);
        // Counted after the step is carried out, hang-up included, so run_idle_steps() returns
        // when its effects are in place.
        ++m_steps_done;
        m_progress.notify_all();
    }
    SSL_free(ssl);
    // Still open here means that the loop ended because no further whole request came, so the
    // descriptor is still listed.
    if (open) {
        std::lock_guard lock(m_mutex);
        std::erase(m_open_fds, fd);
        ::close(fd);
    }
}

}  // namespace brisvane::testing
