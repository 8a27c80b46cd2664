// The scripted TLS peer on OpenSSL: blocking sockets, one thread per connection.
#include "faults/raw_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/test_peer.hpp"

namespace brisvane::testing {
namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

template <typename T>
T* read_pem(std::filesystem::path const& path, T* (*read)(FILE*, T**, pem_password_cb*, void*))
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        throw std::runtime_error("cannot open " + path.string());
    T* value = read(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!value)
        throw std::runtime_error("cannot read " + path.string());
    return value;
}

/// A certificate for localhost and 127.0.0.1, signed by the test CA, that expired a day ago.
std::pair<Certificate, Key> expired_certificate()
{
    auto const& certs = test_certificates();
    Certificate ca(read_pem(certs.ca_file, PEM_read_X509));
    Key ca_key(read_pem(certs.ca_file.parent_path() / "ca.key", PEM_read_PrivateKey));
    Key key(EVP_EC_gen("prime256v1"));
    Certificate cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    X509V3_CTX context;
    X509V3_set_ctx(&context, ca.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    if (!key || X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot make the expired certificate");
    return {std::move(cert), std::move(key)};
}

/// Reads one request: its head, then as many body bytes as its Content-Length says.
bool read_request(SSL* ssl)
{
    std::string received;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
            head_end += 4;
            std::string head = received.substr(0, head_end);
            for (char& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                wanted = std::stoul(head.substr(at + 17));
        }
        if (head_end != std::string::npos && received.size() >= head_end + wanted)
            return true;
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

bool write_all(SSL* ssl, std::string_view bytes)
{
    while (!bytes.empty()) {
        int put = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (put <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

RawStep send(std::string bytes) { return {RawStep::Kind::send, std::move(bytes)}; }
RawStep pause(std::chrono::milliseconds wait) { return {RawStep::Kind::pause, {}, wait}; }
RawStep send_forever(std::string bytes) { return {RawStep::Kind::send_forever, std::move(bytes)}; }
RawStep close_cleanly() { return {RawStep::Kind::close_cleanly, {}}; }
RawStep close_abruptly() { return {RawStep::Kind::close_abruptly, {}}; }

struct RawPeer::Tls {
    std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>> context{SSL_CTX_new(TLS_server_method())};
};

RawPeer::RawPeer(std::vector<RawStep> script, Identity identity) : m_script(std::move(script)), m_tls(std::make_unique<Tls>())
{
    // A client that hangs up mid-write must end the write, not the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto const& certs = test_certificates();
    SSL_CTX* context = m_tls->context.get();
    bool loaded = false;
    if (identity == Identity::expired) {
        auto [cert, key] = expired_certificate();
        loaded = SSL_CTX_use_certificate(context, cert.get()) == 1 && SSL_CTX_use_PrivateKey(context, key.get()) == 1;
    } else {
        bool wrong = identity == Identity::wrong_host;
        loaded = SSL_CTX_use_certificate_file(context, (wrong ? certs.wrong_host_cert : certs.server_cert).c_str(),
                                              SSL_FILETYPE_PEM) == 1
                 && SSL_CTX_use_PrivateKey_file(context, (wrong ? certs.wrong_host_key : certs.server_key).c_str(),
                                                SSL_FILETYPE_PEM) == 1;
    }
    if (!loaded)
        throw std::runtime_error("the raw peer's TLS set-up failed");

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, SOMAXCONN) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the raw peer could not listen");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] {
        for (;;) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                if (m_stopping)
                    return;
                continue;
            }
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                m_connections.emplace_back([this, client] { serve(client); });
        }
    });
}

RawPeer::~RawPeer()
{
    m_stopping = true;
    m_acceptor.join();
    for (auto& connection : m_connections)
        connection.join();
    ::close(m_listener);
}

std::string RawPeer::base_url() const { return "https://127.0.0.1:" + std::to_string(m_port); }

void RawPeer::serve(int client)
{
    // A client that connects and then says nothing must not hold the peer's shutdown for ever.
    timeval patience{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::unique_ptr<SSL, Freer<SSL, SSL_free>> ssl(SSL_new(m_tls->context.get()));
    SSL_set_fd(ssl.get(), client);
    bool open = SSL_accept(ssl.get()) == 1 && read_request(ssl.get());
    if (open)
        ++m_requests;
    for (auto const& step : m_script) {
        if (!open || m_stopping)
            break;
        switch (step.kind) {
        case RawStep::Kind::send: open = write_all(ssl.get(), step.bytes); break;
        case RawStep::Kind::pause: std::this_thread::sleep_for(step.wait); break;
        case RawStep::Kind::send_forever:
            while (open && !m_stopping)
                open = write_all(ssl.get(), step.bytes);
            break;
        case RawStep::Kind::close_cleanly:
            SSL_shutdown(ssl.get());
            open = false;
            break;
        case RawStep::Kind::close_abruptly: {
            linger reset{1, 0};  // close() then sends RST instead of FIN
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            open = false;
            break;
        }
        }
    }
    ::close(client);
}

}  // namespace brisvane::testing
