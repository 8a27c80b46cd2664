// The scripted peers' TLS on OpenSSL, with certificates from the test CA.
#include "support/tls_server.hpp"

#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/test_peer.hpp"

namespace brisvane::testing {
namespace {

// Carries an OpenSSL free function as a template argument, so the deleter has no state and each
// unique_ptr below needs no function passed to it.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

// Works for certificates and keys alike, as the PEM readers share this signature. The caller owns
// the returned pointer and wraps it at once; failure throws, so null is never returned.
template <typename T>
T* read_pem(std::filesystem::path const& path, T* (*read)(FILE*, T**, pem_password_cb*, void*))
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw std::runtime_error("cannot open " + path.string());
    T* value = read(file, nullptr, nullptr, nullptr);
    // Closed before the result is checked, so the failure path does not leak the file.
    std::fclose(file);
    if (!value) throw std::runtime_error("cannot read " + path.string());
    return value;
}

/// A certificate for localhost and 127.0.0.1, signed by the test CA, that expired a day ago.
std::pair<Certificate, Key> expired_certificate()
{
    auto const& certs = test_certificates();
    Certificate ca(read_pem(certs.ca_file, PEM_read_X509));
    // The CA's key is not among the TestCertificates paths; it is found by its name beside the CA
    // certificate, so make_certificates() must keep that name and place.
    Key ca_key(read_pem(certs.ca_file.parent_path() / "ca.key", PEM_read_PrivateKey));
    Key key(EVP_EC_gen("prime256v1"));
    Certificate cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    // Both offsets are seconds from now: valid from three days ago until one day ago, so the dates
    // are in order and expiry is the fault a client meets.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("localhost"), -1, -1,
                               0);
    // The issuer must equal the CA's subject, or a client cannot link the certificate to the CA.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    X509V3_CTX context;
    X509V3_set_ctx(&context, ca.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers all the fields set above.
    if (!key || X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot make the expired certificate");
    return {std::move(cert), std::move(key)};
}

/// The Content-Length of a request head, 0 when it has none.
std::size_t content_length(std::string_view head)
{
    // A string_view need not end in a null, so the rest is copied into a string before strtoul
    // reads it. "\r\nContent-Length: 5" gives 5.
    constexpr std::string_view name = "\r\ncontent-length:";
    for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2))
        if (head.size() - at >= name.size() && strncasecmp(head.data() + at, name.data(), name.size()) == 0)
            return std::strtoul(std::string(head.substr(at + name.size())).c_str(), nullptr, 10);
    return 0;
}

}  // namespace

ServerContext make_server_context(ServerIdentity identity)
{
    ServerContext context(SSL_CTX_new(TLS_server_method()));
    if (!context) throw std::runtime_error("a test peer's TLS set-up failed");
    auto const& certs = test_certificates();
    bool loaded = false;
    if (identity == ServerIdentity::expired) {
        // The context takes its own references to the certificate and the key, so both may go at
        // the end of this block.
        auto [cert, key] = expired_certificate();
        loaded = SSL_CTX_use_certificate(context.get(), cert.get()) == 1
                 && SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1;
    } else {
        bool wrong = identity == ServerIdentity::wrong_host;
        loaded = SSL_CTX_use_certificate_chain_file(context.get(),
                                                    (wrong ? certs.wrong_host_cert : certs.server_cert).c_str())
                     == 1
                 && SSL_CTX_use_PrivateKey_file(
                        context.get(), (wrong ? certs.wrong_host_key : certs.server_key).c_str(), SSL_FILETYPE_PEM)
                        == 1;
    }
    if (!loaded) throw std::runtime_error("a test peer's TLS set-up failed");
    return context;
}

// The buffer belongs to the connection and must be passed again on each call, since one read can
// bring the start of the next request. A close, an error or a time-out before the request is whole
// gives nullopt.
std::optional<std::string> read_request(SSL* ssl, std::string& buffer)
{
    auto read_more = [&] {
        char chunk[4096];
        int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more()) return std::nullopt;
    std::string head = buffer.substr(0, head_end);
    // With the blank line at 60 and a Content-Length of 5, the request ends at 69; the 4 is the
    // blank line itself.
    std::size_t request_end = head_end + 4 + content_length(head);
    while (buffer.size() < request_end)
        if (!read_more()) return std::nullopt;
    // Bytes past this request stay in the buffer for the next call.
    buffer.erase(0, request_end);
    return head;
}

bool write_all(SSL* ssl, std::string_view bytes)
{
    // Goes on after a partial write with what is left. Empty input succeeds without calling
    // SSL_write, whose behaviour for zero bytes is undefined.
    while (!bytes.empty()) {
        int put = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

void reset_on_close(int fd)
{
    // Lingering switched on with a time of zero makes close() discard unsent data and send RST
    // instead of FIN, so this must be called before the close.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace brisvane::testing
