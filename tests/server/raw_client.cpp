// Raw TCP and TLS probes of the service's transport.
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace practice_test {

int connect_tcp(int port, std::string const& source)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // sin_port stays 0, so the kernel picks a free local port and the bind fixes only the address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Binding has to come before connecting, or the kernel would choose the source address itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_peer(int fd, std::chrono::milliseconds wait)
{
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watch, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    // Peeking leaves the byte queued for a later read. Unread data gives n == 1 and so false, even
    // if a close follows it.
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

std::string read_plain_until_closed(int fd, std::chrono::milliseconds wait)
{
    std::string received;
    char buffer[4096];
    // Each round waits afresh, so a peer that keeps sending can hold this longer than `wait` in
    // total.
    for (pollfd watch{fd, POLLIN, 0}; ::poll(&watch, 1, static_cast<int>(wait.count())) > 0;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

RawTls::RawTls(int port, std::string const& source, TlsOffer const& offer, BeforeHello const& before_hello)
{
    m_fd = connect_tcp(port, source);
    if (m_fd < 0) return;
    std::string const& preamble = before_hello.preamble;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    if (!preamble.empty()
        && ::send(m_fd, preamble.data(), preamble.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(preamble.size()))
        return;
    std::this_thread::sleep_for(before_hello.delay);
    m_context = SSL_CTX_new(TLS_client_method());
    if (offer.max_version) SSL_CTX_set_max_proto_version(m_context, offer.max_version);
    if (!offer.tls12_ciphers.empty()) SSL_CTX_set_cipher_list(m_context, offer.tls12_ciphers.c_str());
    SSL* ssl = SSL_new(m_context);
    // The descriptor is not handed over: SSL_free leaves it open, and the destructor closes it.
    SSL_set_fd(ssl, m_fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    // Set only after a completed handshake, which is what connected() reports.
    m_ssl = ssl;
}

RawTls::~RawTls()
{
    if (m_ssl) SSL_free(m_ssl);
    if (m_context) SSL_CTX_free(m_context);
    if (m_fd >= 0) ::close(m_fd);
}

std::string RawTls::protocol() const
{
    return m_ssl ? SSL_get_version(m_ssl) : "";
}

std::string RawTls::cipher() const
{
    return m_ssl ? SSL_get_cipher_name(m_ssl) : "";
}

bool RawTls::send(std::string_view bytes)
{
    while (m_ssl && !bytes.empty()) {
        int n = SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return m_ssl != nullptr;
}

std::string RawTls::read_until_closed(std::chrono::milliseconds wait, bool* closed)
{
    std::string received;
    // One deadline covers the whole read, however many pieces arrive.
    auto deadline = std::chrono::steady_clock::now() + wait;
    if (closed) *closed = false;
    while (m_ssl) {
        // Bytes already decrypted inside OpenSSL are invisible to poll, which could then time out
        // with data at hand.
        if (SSL_pending(m_ssl) == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                              - std::chrono::steady_clock::now());
            pollfd watch{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return received;
        }
        char buffer[16 * 1024];
        int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n <= 0) {
            // Only a close_notify gives ZERO_RETURN; a bare end of stream or a reset still counts
            // as closed, but not as notified.
            m_close_notified = SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN;
            if (closed) *closed = true;
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

std::vector<int> response_statuses(std::string_view bytes)
{
    std::vector<int> statuses;
    for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string_view::npos; at = bytes.find("HTTP/1.1 ", at + 1)) {
        // The prefix is 9 characters, so the code occupies at+9 to at+11; a status cut off before
        // its third digit is skipped.
        if (at + 12 <= bytes.size()) statuses.push_back(std::stoi(std::string(bytes.substr(at + 9, 3))));
    }
    return statuses;
}

Memory process_memory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Memory memory;
    std::string line;
    // An unreadable status file yields no lines, so both sizes stay 0.
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string name;
        long kib = 0;
        fields >> name >> kib;
        if (name == "VmHWM:") memory.peak_kib = kib;
        if (name == "VmRSS:") memory.current_kib = kib;
    }
    return memory;
}

int accept_queue_length(int port)
{
    // Columns: sl local_address rem_address st tx_queue:rx_queue ...; a listener (st 0A) shows its accept
    // queue as rx_queue.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char local_port[8];
    // The kernel prints ports as four upper-case hex digits: 8080 becomes ":1F90".
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // With queues "00000000:00000003" the part after the colon is parsed as hex, giving 3.
        if (state == "0A" && local.ends_with(local_port) && queues.find(':') != std::string::npos)
            return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return -1;
}

}  // namespace practice_test
