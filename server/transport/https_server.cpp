// HTTPS on Boost.Beast over Boost.Asio's SSL stream. Each thread runs an io_context of its own; connections are
// dealt to them in turn and live there as one coroutine, so a connection never hops threads (no strands, no
// wake-ups of another thread), and every stage of a request (handshake, head, body, reply) has a deadline.
// Beast's parser enforces the head and body limits for every transfer coding; a request it refuses, one
// whose target is too long or whose framing is ambiguous, is answered once and the connection closed, so
// nothing after it is read as a request.
#include "transport/https_server.hpp"

#include "operations/metrics.hpp"
#include "transport/proxy_header.hpp"
#include "transport/request_reader.hpp"
#include "transport/text.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/ioctl.h>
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
// Handlers that wait on storage, one for each of the PostgreSQL store's connections; password hashing has a
// bounded pool of its own (TransportSettings).
constexpr int pooled_handler_threads = 16;
// What a full hashing pool asks the client to wait: at some 20 to 40 hashes a second per thread, a full
// queue drains in about that time.
constexpr auto hashing_retry_after = "1";
// After a refusal the peer may still be sending: read and drop this much for this long before closing, so
// our FIN, not a reset, follows the reply and the client gets to read it.
constexpr std::size_t linger_bytes = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(2);
// At a stop, how long the handshakes already under way get to complete before the listeners close: a round trip
// to the farthest client, with room for a busy machine.
constexpr auto handshake_settle_time = std::chrono::milliseconds(200);
// TLS 1.2 suites, most preferred first: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
constexpr char const* tls12_ciphers
    = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

using Stream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// One line per request on stderr (see Metrics::request_done), and the request counted for /metrics.
// A reply that could not be sent says so: its request may still have changed the store.
void log_request(std::string_view address, std::string_view method, std::string_view target, int status,
                 std::chrono::steady_clock::time_point started, bool delivered = true)
{
    metrics().request_done(address, method, target, status, started, delivered);
}

// Sends the ACK the kernel is holding back for a delayed acknowledgement, now.
void acknowledge_now(tcp::socket& socket)
{
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Bytes the kernel holds for the socket, not yet read.
int unread_bytes(tcp::socket& socket)
{
    int count = 0;
    if (::ioctl(socket.native_handle(), FIONREAD, &count) != 0) return 0;
    return count;
}

// Bytes the TLS layer holds that the next read would return or decrypt.
bool tls_pending(beast::tcp_stream&)
{
    return false;
}
bool tls_pending(Stream& stream)
{
    SSL* ssl = stream.native_handle();
    return SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// Every X-Forwarded-For field's value, in order, as one list.
std::string forwarded_list(Request const& request)
{
    std::string list;
    for (auto const& [name, value] : request.headers) {
        if (!beast::iequals(name, "X-Forwarded-For")) continue;
        if (!list.empty()) list += ',';
        list += value;
    }
    return list;
}

char const* refusal_text(int status)
{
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
http::response<http::string_body> to_response(Reply reply, unsigned version, bool keep_alive, bool head_only = false)
{
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    for (auto& [name, value] : reply.headers)
        response.insert(name, value);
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
    explicit Connection(tcp::socket accepted) : wake(accepted.get_executor()), plain(std::move(accepted)) { }
    // Ends a wait for the client's next bytes: at its deadline, or early when the service begins to stop.
    asio::steady_timer wake;
    beast::tcp_stream plain;
    std::optional<Stream> stream;  // takes over `plain` once made
    // The client's address: the peer's, or the one its trusted proxy names.
    std::string address;
    std::uint64_t id = 0;
    Clock::time_point accepted = Clock::now();

    tcp::socket& socket() { return stream ? beast::get_lowest_layer(*stream).socket() : plain.socket(); }
    void close()
    {
        if (stream)
            beast::get_lowest_layer(*stream).close();
        else
            plain.close();
    }
};

// How a wait for a client's next bytes ended.
enum class Wait { ready, ended, drained };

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

    explicit Impl(TransportSettings s) : settings(s), registry(settings.caps)
    {
        for (int i = 0; i < settings.threads; ++i)
            ios.push_back(std::make_unique<asio::io_context>(1));
    }

    asio::awaitable<void> accept_loop(Listener& listener);
    void take_waiting_and_close(Listener& listener);
    void open(Listener& listener, tcp::socket socket);
    asio::awaitable<void> serve(Listener& listener, std::shared_ptr<Connection> connection);
    asio::awaitable<bool> read_proxy_header(Connection& connection, std::array<char, max_proxy_header_bytes>& bytes,
                                            std::size_t& filled, std::size_t& header_length);
    template <typename S>
    asio::awaitable<void> serve_requests(Listener& listener, Connection& connection, S& stream);
    asio::awaitable<Wait> wait_for_bytes(Connection& connection, Clock::time_point deadline,
                                         Clock::time_point fresh_until);
    asio::awaitable<Reply> run_pooled(std::vector<Route> const& routes, Request const& request);
    template <typename S>
    asio::awaitable<void> refuse(S& stream, int status, unsigned version, std::string_view message = {});
    template <typename S>
    asio::awaitable<void> close_between_requests(S& stream);
    template <typename S>
    asio::awaitable<void> linger_and_close(S& stream);
};

asio::awaitable<void> HttpsServer::Impl::accept_loop(Listener& listener)
{
    asio::steady_timer pause(listener.acceptor.get_executor());
    while (listener.acceptor.is_open()) {
        // The accepting thread only deals connections out; each is served where it lands.
        auto& target = *ios[next_io++ % ios.size()];
        auto [ec, socket] = co_await listener.acceptor.async_accept(target, no_throw);
        // A connection accepted just before the stop closed the acceptor is still served.
        if (ec == asio::error::operation_aborted || (ec && !listener.acceptor.is_open())) co_return;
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

namespace {

// The stop's start at a listener: from now on the kernel drops new clients' opening SYNs there, so nothing joins
// the accept queue but the handshakes already under way. A client whose SYN was dropped sends it again about a
// second later and finds the port closed (refused, which a proxy retries elsewhere) or a new instance on it;
// without this, a connection the kernel completed between the last accept and the close would be reset.
// Packets with ACK set (handshakes completing, established connections) pass.
void refuse_new_handshakes(tcp::acceptor& acceptor)
{
    // A socket filter on a TCP socket sees the segment from its TCP header on; byte 13 holds the flags.
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 2, 0),  // ACK: keep
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),  // SYN without ACK: drop
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    };
    static sock_fprog const program{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        std::perror("refusing new connections at the stop");
}

}  // namespace

// The stop's end of a listener: the connections the kernel has completed but nobody accepted yet would be
// reset by closing the acceptor, so they are accepted and served first; then the acceptor closes.
void HttpsServer::Impl::take_waiting_and_close(Listener& listener)
{
    error_code ec;
    listener.acceptor.non_blocking(true, ec);
    while (!ec) {
        auto& target = *ios[next_io++ % ios.size()];
        tcp::socket socket(target);
        listener.acceptor.accept(socket, ec);
        if (!ec) open(listener, std::move(socket));
    }
    listener.acceptor.close(ec);
}

void HttpsServer::Impl::open(Listener& listener, tcp::socket socket)
{
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    // Head and body leave in one write, but a reply split across records must not wait on delayed ACKs.
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->address = normal_address(peer.address().to_string()).value_or(peer.address().to_string());
    // A plain listener is for a proxy that ends TLS, and for nobody else.
    if (settings.plain_http && !in_ranges(connection->address, settings.trusted_proxies)) return;
    auto on_executor = [weak = std::weak_ptr<Connection>(connection), executor](auto action) {
        return [weak, executor, action] {
            asio::post(executor, [weak, action] {
                if (auto alive = weak.lock()) action(*alive);
            });
        };
    };
    auto id = registry.admit(connection->address, on_executor([](Connection& alive) { alive.close(); }));
    if (!id) return;  // every connection there is busy: this one is closed unread
    connection->id = *id;
    registry.set_nudge(*id, on_executor([](Connection& alive) { alive.wake.cancel(); }));
    asio::co_spawn(executor, serve(listener, std::move(connection)), [](std::exception_ptr failure) {
        // Only an allocation failure can get here; the connection is gone either way.
        if (failure) std::fprintf(stderr, "connection ended by an exception\n");
    });
}

asio::awaitable<void> HttpsServer::Impl::serve(Listener& listener, std::shared_ptr<Connection> connection)
{
    struct Deregister {
        ConnectionRegistry& registry;
        std::uint64_t id;
        ~Deregister() { registry.remove(id); }
    } deregister{registry, connection->id};
    if (settings.plain_http) {
        co_await serve_requests(listener, *connection, connection->plain);
        co_return;
    }
    // The first bytes: a trusted proxy's PROXY header and what follows it, or the start of a client hello (up
    // to 16 bytes), read before any TLS state exists and handed to the handshake.
    std::array<char, max_proxy_header_bytes> first;
    std::size_t filled = 0;
    std::size_t header_length = 0;
    auto deadline = connection->accepted + settings.handshake_timeout;
    if (co_await wait_for_bytes(*connection, deadline, connection->accepted + settings.caps.idle_after) != Wait::ready)
        co_return;
    // The TLS stream takes this deadline over with the TCP stream: it bounds the whole handshake.
    connection->plain.expires_at(deadline);
    if (in_ranges(connection->address, settings.trusted_proxies)) {
        if (!co_await read_proxy_header(*connection, first, filled, header_length)) co_return;
    } else {
        auto [first_error, first_bytes] = co_await connection->plain.async_read_some(asio::buffer(first.data(), 16),
                                                                                     no_throw);
        if (first_error) co_return;
        filled = first_bytes;
    }
    auto& stream = connection->stream.emplace(std::move(connection->plain), tls);
    auto& tcp_stream = beast::get_lowest_layer(stream);

    if (auto [ec, n] = co_await stream.async_handshake(
            ssl::stream_base::server, asio::buffer(first.data() + header_length, filled - header_length), no_throw);
        ec)
        co_return;
    // The client's last handshake record came in alone and, with no session ticket to send back, its ACK
    // would be delayed (40 ms): a client with Nagle's algorithm on holds its request until that ACK.
    acknowledge_now(tcp_stream.socket());
    co_await serve_requests(listener, *connection, stream);
}

// A trusted proxy opens with a PROXY header naming the client; the connection then counts, is throttled and
// logged as that client's. One that sends none, or a malformed one, is closed: a proxy set up to send the
// header always does, so anything else is a mistake in its set-up that must not lump every client together.
asio::awaitable<bool> HttpsServer::Impl::read_proxy_header(Connection& connection,
                                                           std::array<char, max_proxy_header_bytes>& bytes,
                                                           std::size_t& filled, std::size_t& header_length)
{
    for (;;) {
        auto [ec, n] = co_await connection.plain.async_read_some(
            asio::buffer(bytes.data() + filled, bytes.size() - filled), no_throw);
        if (ec) co_return false;
        filled += n;
        auto header = parse_proxy_header(std::string_view(bytes.data(), filled));
        if (header) {
            header_length = header->length;
            if (!header->source) co_return true;  // the proxy's own connection
            if (!registry.readdress(connection.id, *header->source)) co_return false;
            connection.address = *header->source;
            co_return true;
        }
        if (header.error() == ProxyHeaderError::malformed || filled == bytes.size()) {
            std::string line = "no valid PROXY header from the trusted peer " + escape_for_log(connection.address)
                               + "\n";
            [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
            co_return false;
        }
    }
}

// Waits for the client's next bytes until `deadline`. Once the service is stopping, a client's connection with
// nothing to read is let go (`drained`), except one accepted so recently (before `fresh_until`) that its client
// may not have had time to send anything yet. A plain listener's peers are TLS-ending proxies, whose idle
// connections are their pool: the proxy may send a request on one at any moment, and a close it has not seen
// yet fails that request (a POST is not retried elsewhere). Those wait for their head deadline as always, which
// the proxy's own, shorter keep-alive time forestalls (deploy/); whatever comes on them meanwhile is answered
// with `Connection: close`.
asio::awaitable<Wait> HttpsServer::Impl::wait_for_bytes(Connection& connection, Clock::time_point deadline,
                                                        Clock::time_point fresh_until)
{
    using namespace asio::experimental::awaitable_operators;
    auto& socket = connection.socket();
    for (;;) {
        auto now = Clock::now();
        bool let_go = stopping && !settings.plain_http;
        if (unread_bytes(socket) > 0) co_return Wait::ready;
        if (now >= deadline) co_return Wait::ended;
        if (let_go && now >= fresh_until) co_return Wait::drained;
        // A stop begun after this check cancels the timer (the registry's nudge), so it is never missed.
        connection.wake.expires_at(let_go ? std::min(deadline, fresh_until) : deadline);
        auto woken = co_await (socket.async_wait(tcp::socket::wait_read, no_throw)
                               || connection.wake.async_wait(no_throw));
        if (woken.index() == 0) co_return std::get<0>(std::get<0>(woken)) ? Wait::ended : Wait::ready;
    }
}

template <typename S>
asio::awaitable<void> HttpsServer::Impl::serve_requests(Listener& listener, Connection& connection, S& stream)
{
    auto& tcp_stream = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    // Bytes of a next request already here, read or not: a stopping service answers them before it closes.
    auto more_sent = [&] { return buffer.size() > 0 || tls_pending(stream) || unread_bytes(tcp_stream.socket()) > 0; };
    // Until its first request a connection counts as fresh for a while (see wait_for_bytes); after one, a
    // stopping service closes it as soon as it waits with nothing sent.
    auto fresh_until = connection.accepted + settings.caps.idle_after;
    for (;;) {
        registry.set_idle(connection.id, true);
        auto deadline = Clock::now() + settings.head_timeout;
        if (buffer.size() == 0 && !tls_pending(stream)) {
            auto waited = co_await wait_for_bytes(connection, deadline, fresh_until);
            if (waited == Wait::drained) co_await close_between_requests(stream);
            if (waited != Wait::ready) co_return;
        }
        RequestParser parser;
        apply_request_limits(parser);
        tcp_stream.expires_at(deadline);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, no_throw);
        registry.set_idle(connection.id, false);
        fresh_until = Clock::time_point::min();
        auto started = Clock::now();
        if (head_error) {
            if (int status = refusal_status(head_error)) {
                log_request(connection.address, "-", "-", status, started);
                co_await refuse(stream, status, 11);
            }
            co_return;
        }
        auto const& head = parser.get();
        int refusal = head.target().size() > max_target_bytes ? 414 : head_refusal(parser);
        if (refusal) {
            log_request(connection.address, head.method_string(), head.target(), refusal, started);
            co_await refuse(stream, refusal, head.version());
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
                    log_request(connection.address, head.method_string(), head.target(), status, started);
                    co_await refuse(stream, status, head.version());
                }
                co_return;
            }
        }
        unsigned version = head.version();
        // An HTTP/1.0 message with a Transfer-Encoding is framed as its sender may not have meant: answered,
        // then the connection is closed (RFC 9112 §6.1).
        bool keep_alive = head.keep_alive()
                          && (version >= 11 || head.find(http::field::transfer_encoding) == head.end());
        bool head_only = head.method() == http::verb::head;
        Request request = to_request(parser.release(), connection.address);
        if (settings.plain_http) {
            // Behind a proxy that ends TLS: every peer here is trusted, and its X-Forwarded-For names the client.
            auto client = forwarded_client(forwarded_list(request), settings.trusted_proxies);
            if (!client) {
                log_request(connection.address, request.method, request.target, 400, started);
                co_await refuse(stream, 400, version, "X-Forwarded-For names no client address");
                co_return;
            }
            request.remote_address = *client;
        }
        Reply reply;
        if (listener.work == HandlerWork::pooled) {
            reply = co_await run_pooled(listener.routes, request);
        } else {
            reply = dispatch(listener.routes, request);
        }
        // A stopping service keeps the connection for a request already sent behind this one, and closes it
        // after this reply otherwise.
        keep_alive = keep_alive && !(stopping && !more_sent());
        int status = reply.status;
        tcp_stream.expires_after(settings.body_timeout);
        auto response = to_response(std::move(reply), version, keep_alive, head_only);
        auto [write_error, written] = co_await http::async_write(stream, response, no_throw);
        log_request(request.remote_address, request.method, request.target, status, started, !write_error);
        if (write_error) co_return;
        if (!keep_alive) {
            co_await linger_and_close(stream);
            co_return;
        }
    }
}

// Runs the handler on the pool its route asks for. The hashing pool takes at most its threads and its queue
// at once and refuses the next at once, so a flood of sign-ins never holds up the shared pool's handlers.
asio::awaitable<Reply> HttpsServer::Impl::run_pooled(std::vector<Route> const& routes, Request const& request)
{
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

template <typename S>
asio::awaitable<void> HttpsServer::Impl::refuse(S& stream, int status, unsigned version, std::string_view message)
{
    beast::get_lowest_layer(stream).expires_after(settings.body_timeout);
    auto response = to_response(error_reply(status, message.empty() ? refusal_text(status) : message), version, false);
    if (auto [ec, n] = co_await http::async_write(stream, response, no_throw); ec) co_return;
    co_await linger_and_close(stream);
}

// A stopping service's close of a connection that waits for a request with nothing sent: TLS's close_notify
// (sent without waiting for the client's), then the TCP close, so the client knows the connection ended
// cleanly and sends its next request on a new one.
template <typename S>
asio::awaitable<void> HttpsServer::Impl::close_between_requests(S& stream)
{
    if constexpr (std::is_same_v<S, Stream>) {
        SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        beast::get_lowest_layer(stream).expires_after(linger_time);
        if (auto [ec] = co_await stream.async_shutdown(no_throw); ec) co_return;
    }
    co_await linger_and_close(stream);
}

// Half-closes, then drops what the peer still sends (a body we refused, say) until it closes its side or the
// bounds run out: closing with unread data would reset the connection and could lose the reply.
template <typename S>
asio::awaitable<void> HttpsServer::Impl::linger_and_close(S& stream)
{
    auto& tcp_stream = beast::get_lowest_layer(stream);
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

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

HttpsServer::~HttpsServer()
{
    // Handlers that outlived the stop still use the pool, the contexts and the registry: nothing may be freed
    // under them, so the whole state is left to the process's exit.
    if (!m_impl->threads.empty() && stop() > 0) (void)m_impl.release();
}

std::expected<std::unique_ptr<HttpsServer>, std::string> HttpsServer::create(std::string const& cert_file,
                                                                             std::string const& key_file,
                                                                             TransportSettings settings)
{
    if (settings.threads <= 0) settings.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto impl = std::make_unique<Impl>(settings);
    if (settings.plain_http) return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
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

std::expected<int, std::string> HttpsServer::listen(std::string const& name, std::string const& address, int port,
                                                    std::vector<Route> routes, HandlerWork work)
{
    auto fail = [&](error_code const& ec) {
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

void HttpsServer::start()
{
    Impl& impl = *m_impl;
    for (auto& io : impl.ios)
        impl.keep_running.emplace_back(io->get_executor());
    for (auto& listener : impl.listeners)
        asio::co_spawn(listener->acceptor.get_executor(), impl.accept_loop(*listener), asio::detached);
    for (auto& io : impl.ios)
        impl.threads.emplace_back([&io = *io] { io.run(); });
    for (int i = 0; i < impl.settings.hashing_threads; ++i)
        impl.hashing_threads.emplace_back([&impl] {
            // On Linux the nice value belongs to the calling thread alone.
            ::setpriority(PRIO_PROCESS, 0, 10);
            impl.hashing_io.run();
        });
}

bool HttpsServer::draining() const
{
    return m_impl->stopping;
}

std::size_t HttpsServer::stop()
{
    Impl& impl = *m_impl;
    if (impl.threads.empty()) return 0;
    if (!impl.stopping.exchange(true)) drain(impl);
    if (std::size_t left = impl.registry.size()) return left;
    // Every coroutine has ended: the contexts and the pool can stop.
    impl.keep_running.clear();
    for (auto& io : impl.ios)
        io->stop();
    for (auto& thread : impl.threads)
        thread.join();
    impl.threads.clear();
    impl.handler_pool.join();
    impl.hashing_work.reset();
    for (auto& thread : impl.hashing_threads)
        thread.join();
    impl.hashing_threads.clear();
    return 0;
}

// Stops accepting, then waits for the connections to end, closing idle ones as they become idle; after the
// grace period closes the rest and waits as long again for handlers still running.
void HttpsServer::drain(Impl& impl)
{
    // Connections waiting for a request with nothing sent close themselves once they see `stopping`; the
    // nudge wakes those already waiting.
    impl.registry.nudge_all();
    for (auto& listener : impl.listeners)
        refuse_new_handshakes(listener->acceptor);
    // Handshakes under way when the filter went on complete within a round trip and are accepted meanwhile.
    std::this_thread::sleep_for(handshake_settle_time);
    for (auto& listener : impl.listeners) {
        std::promise<void> closed;
        asio::post(listener->acceptor.get_executor(), [&] {
            impl.take_waiting_and_close(*listener);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    auto wait_for_connections = [&](std::chrono::steady_clock::time_point deadline) {
        while (impl.registry.size() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Requests in flight and those already sent behind them are answered, then the connections close.
    auto grace = impl.settings.body_timeout * 2;
    auto drain_time = impl.settings.drain_timeout.count() > 0 ? impl.settings.drain_timeout : grace;
    wait_for_connections(std::chrono::steady_clock::now() + drain_time);
    if (impl.registry.size() > 0) {
        // The drain is over: every connection left is closed. A handler already running cannot be cut short
        // (the store bounds its own waits); it finishes, and its reply, which has nowhere to go, is logged as
        // not delivered. Requests still queued for the pool are not handled at all.
        impl.abandoning = true;
        impl.registry.close_all();
        wait_for_connections(std::chrono::steady_clock::now() + grace);
    }
}

}  // namespace practice
