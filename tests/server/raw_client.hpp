// Byte-level clients for probing the service's transport: plain TCP sockets that never speak, and TLS
// connections that send exactly the bytes given, malformed ones included. Loopback only.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace practice_test {

/// A TCP connection to 127.0.0.1:`port` from `source` (any 127.0.0.0/8 address); -1 when it failed.
int connect_tcp(int port, std::string const& source = "127.0.0.1");

/// True when the peer has closed `fd` (or reset it) within `wait`; false while it stays open and silent.
bool closed_by_peer(int fd, std::chrono::milliseconds wait);

/// Everything the peer sends on the plain connection `fd` until it closes, or until `wait` passes with
/// nothing more arriving.
std::string read_plain_until_closed(int fd, std::chrono::milliseconds wait);

/// What a client's hello offers; the defaults are OpenSSL's.
struct TlsOffer {
    int max_version = 0;  // e.g. TLS1_2_VERSION; 0 for the newest
    std::string tls12_ciphers;  // an OpenSSL cipher list; empty for the default
};

/// What a connection does between its connect and its hello.
struct BeforeHello {
    std::string preamble;  // sent in the clear, e.g. a proxy's PROXY header
    std::chrono::milliseconds delay{0};  // silence after it
};

/// One TLS connection that sends raw bytes. Certificates are not checked: these tests look at HTTP framing.
class RawTls {
public:
    explicit RawTls(int port, std::string const& source = "127.0.0.1", TlsOffer const& offer = {},
                    BeforeHello const& before_hello = {});
    ~RawTls();
    RawTls(RawTls const&) = delete;
    RawTls& operator=(RawTls const&) = delete;

    [[nodiscard]] bool connected() const { return m_ssl != nullptr; }
    /// The negotiated protocol and cipher suite, e.g. "TLSv1.2" and "ECDHE-ECDSA-AES128-GCM-SHA256".
    [[nodiscard]] std::string protocol() const;
    [[nodiscard]] std::string cipher() const;
    /// Writes all of `bytes`; false once the connection is gone.
    bool send(std::string_view bytes);
    /// Everything the server sends until it closes the connection or `wait` passes; `closed` tells which.
    std::string read_until_closed(std::chrono::milliseconds wait, bool* closed = nullptr);
    /// Whether the server's close came with TLS's close_notify (seen by read_until_closed).
    [[nodiscard]] bool closed_with_notify() const { return m_close_notified; }

private:
    int m_fd = -1;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    bool m_close_notified = false;
};

/// The status codes of every HTTP/1.1 response in `bytes`, in order.
std::vector<int> response_statuses(std::string_view bytes);

/// The resident set's peak (VmHWM) and current size (VmRSS) of process `pid`, in KiB.
struct Memory {
    long peak_kib = 0;
    long current_kib = 0;
};
Memory process_memory(pid_t pid);

/// Connections waiting in the queue of the IPv4 listener on `port` for the service to accept them; -1 when
/// no such listener is found.
int accept_queue_length(int port);

}  // namespace practice_test
