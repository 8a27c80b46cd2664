// The loopback listener on POSIX sockets.
#include "support/loopback_listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brisvane::testing {

LoopbackListener::LoopbackListener()
{
    ::signal(SIGPIPE, SIG_IGN);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system choose one; getsockname then writes the chosen
    // port back into this same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_fd, SOMAXCONN) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The destructor does not run for an object whose constructor throws, so the socket has to
        // be closed here.
        if (m_fd >= 0) ::close(m_fd);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    m_port = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    ::close(m_fd);
}

int LoopbackListener::accept(std::chrono::milliseconds deadline) const
{
    pollfd waiting{m_fd, POLLIN, 0};
    // Waiting in poll first bounds the blocking accept below. A timeout (0) and a poll error
    // (negative) both give -1.
    if (::poll(&waiting, 1, static_cast<int>(deadline.count())) <= 0) return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace brisvane::testing
