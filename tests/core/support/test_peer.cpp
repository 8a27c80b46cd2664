// The test peer on cpp-httplib's SSLServer; certificates come from the openssl command line.
#include "support/test_peer.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisvane::testing {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The arguments pass through the shell unquoted, so paths and names in them must hold no spaces or
// shell characters. The tool's output is dropped; the exception carries the command line so that
// it can be run by hand.
void run_openssl(std::string const& arguments)
{
    std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

// Makes a CA and two certificates signed by it, all in one fresh directory, which
// test_certificates() later removes as a whole. A failing openssl command throws.
TestCertificates make_certificates()
{
    char pattern[] = "/tmp/brisvane-test-ca-XXXXXX";
    std::filesystem::path dir = mkdtemp(pattern);
    auto at = [&](char const* name) { return (dir / name).string(); };
    // EC keys: quick to make, and every TLS library in use accepts them.
    std::string key_options = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Self-signed and marked as a CA that may sign certificates; without these extensions a strict
    // client rejects the chain.
    run_openssl("req -x509 " + key_options + " -keyout " + at("ca.key") + " -out " + at("ca.pem")
                + " -days 2 -subj /CN=brisvane-test-ca -addext basicConstraints=critical,CA:TRUE"
                  " -addext keyUsage=critical,keyCertSign,cRLSign");
    // Issues one certificate in three steps: an extension file, a key with its signing request,
    // then the signature by the CA. The names go through the extension file because openssl x509
    // does not copy them from the request by default.
    auto issue = [&](std::string const& name, std::string const& cn, std::string const& san) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before openssl reads it.
        std::ofstream(at((name + ".ext").c_str())) << "subjectAltName=" << san << "\n";
        run_openssl("req " + key_options + " -keyout " + at((name + ".key").c_str()) + " -out "
                    + at((name + ".csr").c_str()) + " -subj /CN=" + cn);
        run_openssl("x509 -req -in " + at((name + ".csr").c_str()) + " -CA " + at("ca.pem") + " -CAkey " + at("ca.key")
                    + " -CAcreateserial -days 2 -out " + at((name + ".pem").c_str()) + " -extfile "
                    + at((name + ".ext").c_str()));
    };
    issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
    // Signed by the same CA, so a client that trusts the CA fails on the host name alone.
    issue("wrong", "wrong-host.invalid", "DNS:wrong-host.invalid");
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "wrong.pem", dir / "wrong.key"};
}

/// cpp-httplib 0.11 listens with a backlog of 5 (CPPHTTPLIB_LISTEN_BACKLOG, fixed in the shared
/// library), so a burst of connections beyond that waits for the kernel's one-second SYN retry.
/// listen() on a listening socket only changes its backlog, so find the socket and call it again.
void widen_listen_backlog(int port)
{
    // Descriptors 0 to 2 are the standard streams. Numbers that are closed or no sockets make
    // getsockname fail and are passed over.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET
            || ntohs(address.sin_port) != port)
            continue;
        // Accepted connections share the listener's local port, so SO_ACCEPTCONN is what tells the
        // two apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening) {
            ::listen(fd, SOMAXCONN);
            return;
        }
    }
}

}  // namespace

// The name must be given in lower case, as the handler stores the keys that way. For a repeated
// header this gives one of the values; header_count() tells whether there are several.
std::optional<std::string> Recorded::header(std::string const& name) const
{
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

TestCertificates const& test_certificates()
{
    // Made on first use and removed with the process's other statics.
    struct Holder {
        TestCertificates certificates = make_certificates();
        ~Holder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(certificates.ca_file.parent_path(), ignored);
        }
    };
    // The language makes this initialisation happen once even when threads race to it; the others
    // wait. If making the certificates throws, the next call tries again.
    static Holder const holder;
    return holder.certificates;
}

struct TestPeer::Server {
    httplib::SSLServer ssl;
    Server(std::string const& cert, std::string const& key) : ssl(cert.c_str(), key.c_str()) { }
};

TestPeer::TestPeer(Identity identity, int threads)
{
    auto const& certs = test_certificates();
    // Picks the certificate and the key together, since OpenSSL refuses a key that does not belong
    // to its certificate.
    bool wrong = identity == Identity::wrong_host;
    m_server = std::make_unique<Server>((wrong ? certs.wrong_host_cert : certs.server_cert).string(),
                                        (wrong ? certs.wrong_host_key : certs.server_key).string());
    auto& server = m_server->ssl;
    if (!server.is_valid()) throw std::runtime_error("the test peer's TLS set-up failed");
    // Answers leave at once: without TCP_NODELAY (inherited by accepted sockets) the head and the
    // body wait on the client's delayed acknowledgement, some 40 ms per answer.
    server.set_socket_options([](int sock) {
        // Setting a callback replaces the library's own, so its defaults are applied here first.
        httplib::default_socket_options(sock);
        int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    });
    // The server takes ownership of the pool. An answer held back by a delay occupies one of these
    // threads for that time.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };

    // Runs on the pool's threads, several at once, so the request list and the script are touched
    // under m_mutex.
    auto handle = [this](httplib::Request const& request, httplib::Response& response) {
        Recorded recorded{request.method, request.target, request.body, {}};
        for (auto const& [name, value] : request.headers)
            recorded.headers.emplace(lower(name), value);
        std::function<Answer(Recorded const&)> script;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(recorded);
            // The script is copied under the lock but called after it is released. A slow script
            // then holds up no other request, and a script may itself call requests() or answer()
            // without a deadlock.
            script = m_script;
        }
        Answer answer = script ? script(recorded) : Answer{404, "", std::nullopt};
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        response.status = answer.status;
        if (answer.location) response.set_header("Location", *answer.location);
        // A body of 10 bytes is announced as 20; the provider writes the 10 and returns false,
        // which makes the library drop the connection. The body is captured by copy because the
        // provider runs after this handler has returned.
        if (answer.cut_body) {
            auto body = answer.body;
            response.set_content_provider(body.size() * 2, answer.content_type.value_or("application/json"),
                                          [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              sink.write(body.data(), body.size());
                                              return false;  // hang up with half the promised bytes sent
                                          });
        } else if (answer.content_type) {
            response.set_content(answer.body, answer.content_type->c_str());
        } else {
            response.body = answer.body;
        }
    };
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Patch(".*", handle);
    server.Delete(".*", handle);

    // The port is bound before the thread starts, so it is known and fixed once the constructor
    // returns.
    m_port = server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("the test peer could not bind a port");
    widen_listen_backlog(m_port);
    m_thread = std::thread([&server] { server.listen_after_bind(); });
    // Waiting for the running state means that requests are served at once and that the
    // destructor's stop() finds a running server to stop.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestPeer::~TestPeer()
{
    // stop() makes listen_after_bind() return, which lets the thread be joined. Both must happen
    // before the members go, because the handlers use the mutex, the list and the script.
    m_server->ssl.stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string TestPeer::base_url(std::string const& host) const
{
    return "https://" + host + ":" + std::to_string(m_port);
}

void TestPeer::answer(std::function<Answer(Recorded const&)> script)
{
    // A request whose handler has already copied the old script is still answered by it.
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

void TestPeer::answer_always(Answer fixed)
{
    answer([fixed](Recorded const&) { return fixed; });
}

std::vector<Recorded> TestPeer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string closed_port_url()
{
    // Bind a port and close it again: nothing listens there afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the kernel picks a free one and getsockname reports it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace brisvane::testing
