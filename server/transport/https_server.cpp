// HTTPS on Boost.Beast over Boost.Asio's SSL stream. Each thread runs an io_context of its own; connections are
// dealt to them in turn and live there as one coroutine, so a connection never hops threads (no strands, no
// wake-ups of another thread), and every stage of a request (handshake, head, body, reply) has a deadline.
// Beast's parser enforces the head and body limits for every transfer coding; a request it refuses, one
// whose target is too long or whose framing is ambiguous, is answered once and the connection closed, so
// nothing after it is read as a request.
#include "transport/https_server.hpp"

#include "operations/metrics.hpp"

#include "transport/request_reader.hpp"
#include "transport/text.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace practice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// Handlers that wait on storage; password hashing has a bounded pool of its own (TransportSettings).
constexpr int pooled_handler_threads = 8;
// What a full hashing pool asks the client to wait: at some 20 to 40 hashes a second per thread, a full
// queue drains in about that time.
constexpr auto hashing_retry_after = "1";
// After a refusal the peer may still be sending: read and drop this much for this long before closing, so
// our FIN, not a reset, follows the reply and the client gets to read it.
constexpr std::size_t linger_bytes = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(2);
// TLS 1.2 suites, most preferred first: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

using Stream = beast::ssl_stream<beast::tcp_stream>;

// One line per request on stderr (see Metrics::request_done), and the request counted for /metrics.
// A reply that could not be sent says so: its request may still have changed the store.
void log_request(std::string_view address, std::string_view method, std::string_view target, int status,
                 std::chrono::steady_clock::time_point started, bool delivered = true) {
    metrics().request_done(address, method, target, status, started, delivered);
}

// Sends the ACK the kernel is holding back for a delayed acknowledgement, now.
void acknowledge_now(tcp::socket& socket) {
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

const char* refusal_text(int status) {
    switch (status) {
        case 413: return "request body too large";
        case 414: return "request target too long";
        case 431: return "request headers too large";
        case 501: return "transfer coding not implemented";
        default: return "bad request";
    }
}

// An answer to HEAD keeps the Content-Length the body would have had, and leaves the body out: the client
// reads no body after it, so any bytes sent would be taken for the next response.
http::response<http::string_body> to_response(Reply reply, unsigned version, bool keep_alive,
                                              bool head_only = false) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    if (head_only) response.body().clear();
    return response;
}

struct Listener {
    std::string name;
    tcp::acceptor acceptor;
    std::vector<Route> routes;
    HandlerWork work;
};

// Until the client's first bytes arrive a connection is only its TCP stream: the TLS state (an SSL object and
// two record buffers, some 40 KiB of fresh memory) is made when there is a handshake to run, so a silent
// connection costs little and accepting a burst of them stays quick.
struct Connection {
    explicit Connection(tcp::socket accepted) : plain(std::move(accepted)) {}
    beast::tcp_stream plain;
    std::optional<Stream> stream;  // takes over `plain` once made
    std::string address;
    std::uint64_t id = 0;

    void close() {
        if (stream) beast::get_lowest_layer(*stream).close();
        else plain.close();
    }
};

}  // namespace

// The members are destroyed bottom up, and the order matters: the acceptors go before the I/O contexts they
// run on; the handler pool (joined by then) before the contexts its completions are posted to; the contexts,
// whose destruction frees the frames of coroutines still suspended there, before the registry and the TLS
// context those frames' destructors use.
struct HttpsServer::Impl {
    TransportSettings settings;
    ssl::context tls{ssl::context::tls_server};
    ConnectionRegistry registry;
    // One per thread; the first also runs the acceptors.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::size_t next_io = 0;
    asio::thread_pool handler_pool{pooled_handler_threads};
    // The hashing pool: its threads run at a lower priority (nice 10), so when the cores are busy hashing,
    // the other handlers and the connections' threads still get a core as soon as they have work.
    asio::io_context hashing_io;
    asio::executor_work_guard<asio::io_context::executor_type> hashing_work{hashing_io.get_executor()};
    std::vector<std::thread> hashing_threads;
    std::atomic<int>& hashing_load = metrics().hashing_load;  // requests on the hashing pool, running or waiting
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    // Set when the drain is over: a pooled request whose handler has not started yet is not handled.
    std::atomic<bool> abandoning{false};

    explicit Impl(TransportSettings s) : settings(s), registry(settings.caps) {
        for (int i = 0; i < settings.threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    }

    asio::awaitable<void> accept_loop(Listener& listener);
    void open(Listener& listener, tcp::socket socket);
    asio::awaitable<void> serve(Listener& listener, std::shared_ptr<Connection> connection);
    asio::awaitable<Reply> run_pooled(const std::vector<Route>& routes, const Request& request);
    asio::awaitable<void> refuse(Connection& connection, int status, unsigned version);
    asio::awaitable<void> linger_and_close(Connection& connection);
};

asio::awaitable<void> HttpsServer::Impl::accept_loop(Listener& listener) {
    asio::steady_timer pause(listener.acceptor.get_executor());
    while (!stopping) {
        // The accepting thread only deals connections out; each is served where it lands.
        auto& target = *ios[next_io++ % ios.size()];
        auto [ec, socket] = co_await listener.acceptor.async_accept(target, no_throw);
        if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, most likely: give connections a moment to end instead of spinning.
            std::fprintf(stderr, "%s: accept failed: %s\n", listener.name.c_str(), ec.message().c_str());
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(no_throw);
            continue;
        }
        open(listener, std::move(socket));
    }
}

void HttpsServer::Impl::open(Listener& listener, tcp::socket socket) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    // Head and body leave in one write, but a reply split across records must not wait on delayed ACKs.
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->address = peer.address().to_string();
    auto closer = [weak = std::weak_ptr<Connection>(connection), executor] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->close();
        });
    };
    auto id = registry.admit(connection->address, std::move(closer));
    if (!id) return;  // every connection there is busy: this one is closed unread
    connection->id = *id;
    asio::co_spawn(executor, serve(listener, std::move(connection)), [](std::exception_ptr failure) {
        // Only an allocation failure can get here; the connection is gone either way.
        if (failure) std::fprintf(stderr, "connection ended by an exception\n");
    });
}

asio::awaitable<void> HttpsServer::Impl::serve(Listener& listener, std::shared_ptr<Connection> connection) {
    struct Deregister {
        ConnectionRegistry& registry;
        std::uint64_t id;
        ~Deregister() { registry.remove(id); }
    } deregister{registry, connection->id};
    // The first bytes of the client hello, read before any TLS state exists and handed to the handshake.
    std::array<char, 16> hello;
    // The TLS stream takes this deadline over with the TCP stream: it bounds the whole handshake.
    connection->plain.expires_after(settings.handshake_timeout);
    auto [first_error, first_bytes] = co_await connection->plain.async_read_some(asio::buffer(hello), no_throw);
    if (first_error) co_return;
    auto& stream = connection->stream.emplace(std::move(connection->plain), tls);
    auto& tcp_stream = beast::get_lowest_layer(stream);

    if (auto [ec, n] = co_await stream.async_handshake(ssl::stream_base::server, asio::buffer(hello, first_bytes),
                                                        no_throw);
        ec)
        co_return;
    // The client's last handshake record came in alone and, with no session ticket to send back, its ACK
    // would be delayed (40 ms): a client with Nagle's algorithm on holds its request until that ACK.
    acknowledge_now(tcp_stream.socket());

    beast::flat_buffer buffer;
    while (!stopping) {
        registry.set_idle(connection->id, true);
        RequestParser parser;
        apply_request_limits(parser);
        tcp_stream.expires_after(settings.head_timeout);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, no_throw);
        registry.set_idle(connection->id, false);
        auto started = std::chrono::steady_clock::now();
        if (head_error) {
            if (int status = refusal_status(head_error)) {
                log_request(connection->address, "-", "-", status, started);
                co_await refuse(*connection, status, 11);
            }
            co_return;
        }
        const auto& head = parser.get();
        int refusal = head.target().size() > max_target_bytes ? 414 : head_refusal(parser);
        if (refusal) {
            log_request(connection->address, head.method_string(), head.target(), refusal, started);
            co_await refuse(*connection, refusal, head.version());
            co_return;
        }
        tcp_stream.expires_after(settings.body_timeout);
        if (!parser.is_done()) {
            if (beast::iequals(head[http::field::expect], "100-continue")) {
                http::response<http::empty_body> proceed{http::status::continue_, head.version()};
                if (auto [ec, n] = co_await http::async_write(stream, proceed, no_throw); ec) co_return;
            }
            if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, no_throw); ec) {
                if (int status = refusal_status(ec)) {
                    log_request(connection->address, head.method_string(), head.target(), status, started);
                    co_await refuse(*connection, status, head.version());
                }
                co_return;
            }
        }
        unsigned version = head.version();
        // An HTTP/1.0 message with a Transfer-Encoding is framed as its sender may not have meant: answered,
        // then the connection is closed (RFC 9112 §6.1).
        bool keep_alive = head.keep_alive() && (version >= 11 || head.find(http::field::transfer_encoding) == head.end());
        bool head_only = head.method() == http::verb::head;
        Request request = to_request(parser.release(), connection->address);
        Reply reply;
        if (listener.work == HandlerWork::pooled) {
            reply = co_await run_pooled(listener.routes, request);
        } else {
            reply = dispatch(listener.routes, request);
        }
        keep_alive = keep_alive && !stopping;
        int status = reply.status;
        tcp_stream.expires_after(settings.body_timeout);
        auto response = to_response(std::move(reply), version, keep_alive, head_only);
        auto [write_error, written] = co_await http::async_write(stream, response, no_throw);
        log_request(connection->address, request.method, request.target, status, started, !write_error);
        if (write_error) co_return;
        if (!keep_alive) {
            co_await linger_and_close(*connection);
            co_return;
        }
    }
}

// Runs the handler on the pool its route asks for. The hashing pool takes at most its threads and its queue
// at once and refuses the next at once, so a flood of sign-ins never holds up the shared pool's handlers.
asio::awaitable<Reply> HttpsServer::Impl::run_pooled(const std::vector<Route>& routes, const Request& request) {
    auto run = [&]() -> asio::awaitable<Reply> {
        if (abandoning) co_return error_reply(503, "the service is stopping");
        co_return dispatch(routes, request);
    };
    auto match = match_route(routes, request.method, request.target);
    if (!match.route || match.route->lane != Lane::hashing)
        co_return co_await asio::co_spawn(handler_pool, run, asio::use_awaitable);
    struct Release {
        std::atomic<int>& load;
        ~Release() { load.fetch_sub(1); }
    } release{hashing_load};
    if (hashing_load.fetch_add(1) >= settings.hashing_threads + settings.hashing_queue) {
        Reply busy = error_reply(503, "too many sign-ins at once; try again shortly");
        busy.headers.emplace_back("Retry-After", hashing_retry_after);
        co_return busy;
    }
    co_return co_await asio::co_spawn(hashing_io, run, asio::use_awaitable);
}

asio::awaitable<void> HttpsServer::Impl::refuse(Connection& connection, int status, unsigned version) {
    beast::get_lowest_layer(*connection.stream).expires_after(settings.body_timeout);
    auto response = to_response(error_reply(status, refusal_text(status)), version, false);
    if (auto [ec, n] = co_await http::async_write(*connection.stream, response, no_throw); ec) co_return;
    co_await linger_and_close(connection);
}

// Half-closes, then drops what the peer still sends (a body we refused, say) until it closes its side or the
// bounds run out: closing with unread data would reset the connection and could lose the reply.
asio::awaitable<void> HttpsServer::Impl::linger_and_close(Connection& connection) {
    auto& tcp_stream = beast::get_lowest_layer(*connection.stream);
    error_code ec;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    tcp_stream.expires_after(linger_time);
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    while (dropped < linger_bytes) {
        auto [read_error, n] = co_await tcp_stream.async_read_some(asio::buffer(sink), no_throw);
        if (read_error) break;
        dropped += n;
    }
    tcp_stream.close();
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HttpsServer::~HttpsServer() {
    // Handlers that outlived the stop still use the pool, the contexts and the registry: nothing may be freed
    // under them, so the whole state is left to the process's exit.
    if (!m_impl->threads.empty() && stop() > 0) (void)m_impl.release();
}

std::expected<std::unique_ptr<HttpsServer>, std::string> HttpsServer::create(const std::string& cert_file,
                                                                             const std::string& key_file,
                                                                             TransportSettings settings) {
    if (settings.threads <= 0) settings.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto impl = std::make_unique<Impl>(settings);
    error_code ec;
    impl->tls.use_certificate_chain_file(cert_file, ec);
    if (!ec) impl->tls.use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot load the certificate " + cert_file + " with the key " + key_file);
    SSL_CTX* context = impl->tls.native_handle();
    // Whatever the system's OpenSSL defaults, nothing older than TLS 1.2, and TLS 1.2 only with forward secrecy
    // and AEAD (no CBC: its padding checks leak timing), in our order. TLS 1.3's suites are all of that kind
    // and stay OpenSSL's.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context, tls12_ciphers) != 1)
        return std::unexpected(std::string("the TLS library offers none of the ciphers ") + tls12_ciphers);
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The app opens a fresh connection per request and never resumes a session: tickets would only cost
    // an encryption and a write per connection, and a session cache memory.
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

std::expected<int, std::string> HttpsServer::listen(const std::string& name, const std::string& address, int port,
                                                    std::vector<Route> routes, HandlerWork work) {
    auto fail = [&](const error_code& ec) {
        return std::unexpected("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    };
    error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return fail(ec);
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto listener = std::make_unique<Listener>(
        Listener{name, tcp::acceptor(*m_impl->ios.front()), std::move(routes), work});
    auto& acceptor = listener->acceptor;
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec);
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
    if (acceptor.bind(endpoint, ec); ec) return fail(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
    int bound = acceptor.local_endpoint(ec).port();
    if (ec) return fail(ec);
    m_impl->listeners.push_back(std::move(listener));
    return bound;
}

void HttpsServer::start() {
    Impl& impl = *m_impl;
    for (auto& io : impl.ios) impl.keep_running.emplace_back(io->get_executor());
    for (auto& listener : impl.listeners)
        asio::co_spawn(listener->acceptor.get_executor(), impl.accept_loop(*listener), asio::detached);
    for (auto& io : impl.ios) impl.threads.emplace_back([&io = *io] { io.run(); });
    for (int i = 0; i < impl.settings.hashing_threads; ++i)
        impl.hashing_threads.emplace_back([&impl] {
            // On Linux the nice value belongs to the calling thread alone.
            ::setpriority(PRIO_PROCESS, 0, 10);
            impl.hashing_io.run();
        });
}

std::size_t HttpsServer::stop() {
    Impl& impl = *m_impl;
    if (impl.threads.empty()) return 0;
    if (!impl.stopping.exchange(true)) drain(impl);
    if (std::size_t left = impl.registry.size()) return left;
    // Every coroutine has ended: the contexts and the pool can stop.
    impl.keep_running.clear();
    for (auto& io : impl.ios) io->stop();
    for (auto& thread : impl.threads) thread.join();
    impl.threads.clear();
    impl.handler_pool.join();
    impl.hashing_work.reset();
    for (auto& thread : impl.hashing_threads) thread.join();
    impl.hashing_threads.clear();
    return 0;
}

// Stops accepting, then waits for the connections to end, closing idle ones as they become idle; after the
// grace period closes the rest and waits as long again for handlers still running.
void HttpsServer::drain(Impl& impl) {
    for (auto& listener : impl.listeners) {
        std::promise<void> closed;
        asio::post(listener->acceptor.get_executor(), [&] {
            error_code ignored;
            listener->acceptor.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    auto wait_for_connections = [&](std::chrono::steady_clock::time_point deadline, bool close_idle) {
        while (impl.registry.size() > 0 && std::chrono::steady_clock::now() < deadline) {
            if (close_idle) impl.registry.close_idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // Requests in flight get to finish and write their reply, then their connections see `stopping`.
    auto grace = impl.settings.body_timeout * 2;
    wait_for_connections(std::chrono::steady_clock::now() + grace, true);
    if (impl.registry.size() > 0) {
        // The drain is over: every connection left is closed. A handler already running cannot be cut short
        // (the store bounds its own waits); it finishes, and its reply, which has nowhere to go, is logged as
        // not delivered. Requests still queued for the pool are not handled at all.
        impl.abandoning = true;
        impl.registry.close_all();
        wait_for_connections(std::chrono::steady_clock::now() + grace, false);
    }
}

}  // namespace practice
