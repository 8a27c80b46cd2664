// The server side of TLS for the tests' scripted peers: a context with the test certificates, and
// reading requests and writing answers on a blocking OpenSSL connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace brisvane::testing {

/// Which certificate a peer presents: the test CA's one for localhost and 127.0.0.1, its one for
/// another host, or one for localhost that expired a day ago.
enum class ServerIdentity { localhost, wrong_host, expired };

struct ServerContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ServerContext = std::unique_ptr<SSL_CTX, ServerContextFree>;

/// A TLS server context presenting `identity`; throws when it cannot be made.
[[nodiscard]] ServerContext make_server_context(ServerIdentity identity);

/// Reads one request, its head and as many body bytes as its Content-Length says; bytes past it
/// stay in `buffer` for the next request. The head, or nothing when the connection ends first.
[[nodiscard]] std::optional<std::string> read_request(SSL* ssl, std::string& buffer);

/// Writes all of `bytes`; false when the connection fails first.
bool write_all(SSL* ssl, std::string_view bytes);

/// Makes closing `fd` reset the TCP connection (RST) instead of ending it (FIN), with no
/// close_notify before it: an abrupt end.
void reset_on_close(int fd);

}  // namespace brisvane::testing
