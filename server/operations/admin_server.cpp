// One thread, one io_context, a coroutine per connection: scrapes and probes are a few requests a second.
#include "operations/admin_server.hpp"

#include "operations/metrics.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace practice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each await return its error code in a tuple instead of throwing, so the coroutines below
// test `ec` and end quietly when a peer drops.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// A probe or scrape is a GET with no body; anything slower or bigger is not one.
constexpr auto request_time = std::chrono::seconds(10);
constexpr std::uint64_t max_head_bytes = 8 * 1024;

// Settles the path first, then the method: a POST to an unknown path gets 404, while a POST to
// /healthz gets 405. `ready` is called for /readyz alone, on the thread that serves every admin
// connection, so a slow probe holds up the others.
http::response<http::string_body> answer(http::request<http::empty_body> const& request, ReadinessProbe const& ready)
{
    auto reply = [&](http::status status, std::string body, char const* type = "text/plain; charset=utf-8") {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::content_type, type);
        response.set(http::field::cache_control, "no-store");
        response.body() = std::move(body);
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it has to come after the body is filled in.
        response.prepare_payload();
        return response;
    };
    std::string_view target = request.target();
    // "/metrics?x=1" is matched as "/metrics"; with no '?', find gives npos and substr keeps the
    // whole target.
    target = target.substr(0, target.find('?'));
    bool known = target == "/healthz" || target == "/readyz" || target == "/metrics";
    if (!known) return reply(http::status::not_found, "not found\n");
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto refused = reply(http::status::method_not_allowed, "only GET\n");
        refused.set(http::field::allow, "GET, HEAD");
        return refused;
    }
    if (target == "/healthz") return reply(http::status::ok, "ok\n");
    if (target == "/metrics")
        return reply(http::status::ok, metrics().render(), "text/plain; version=0.0.4; charset=utf-8");
    // Checked before the probe, so once main starts draining the answer is 503 whatever state the
    // store is in. /healthz and /metrics still answer as usual.
    if (draining()) return reply(http::status::service_unavailable, "draining\n");
    if (auto is_ready = ready(); !is_ready) return reply(http::status::service_unavailable, is_ready.error() + "\n");
    return reply(http::status::ok, "ready\n");
}

asio::awaitable<void> serve(tcp::socket socket, ReadinessProbe const& ready)
{
    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request: bytes read past the end of one request stay here for the next
    // turn of the loop.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message, hence a new one each turn. With empty_body, a request that
        // carries a body fails the read and the connection closes without a reply.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(max_head_bytes);
        // One deadline covers the wait for the request, its reading and the writing of the reply,
        // so an idle kept-alive connection is dropped after 10 seconds too.
        stream.expires_after(request_time);
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, no_throw); ec) co_return;
        auto request = parser.release();
        auto response = answer(request, ready);
        // A HEAD answer keeps the Content-Length a GET would have, and sends no body.
        if (request.method() == http::verb::head) response.body().clear();
        if (auto [ec, n] = co_await http::async_write(stream, response, no_throw); ec) co_return;
        if (!response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// `acceptor` is built on `io` and must stay declared after it, as members are destroyed in reverse
// order.
struct AdminServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    ReadinessProbe ready;
    std::thread thread;

    asio::awaitable<void> accept()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(no_throw);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            asio::co_spawn(io, serve(std::move(socket), ready), asio::detached);
        }
    }
};

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

// Open connections are cut, not finished. The join waits out a probe that is already running, so
// the caller may free what the probe uses afterwards, as main does with the store.
AdminServer::~AdminServer()
{
    m_impl->io.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

// The port actually bound, which differs from the requested one when that was 0.
int AdminServer::port() const
{
    return m_impl->acceptor.local_endpoint().port();
}

std::expected<std::unique_ptr<AdminServer>, std::string> AdminServer::start(std::string const& address, int port,
                                                                            ReadinessProbe ready)
{
    auto impl = std::make_unique<Impl>();
    impl->ready = std::move(ready);
    boost::system::error_code ec;
    auto fail = [&] {
        return std::unexpected("admin: cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    };
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return fail();
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    if (impl->acceptor.open(endpoint.protocol(), ec); ec) return fail();
    if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail();
    if (impl->acceptor.bind(endpoint, ec); ec) return fail();
    if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail();
    // Spawned before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(impl->io, impl->accept(), asio::detached);
    // The Impl stays at the same heap address when its unique_ptr is moved below, so the thread's
    // reference remains valid.
    Impl& running = *impl;
    impl->thread = std::thread([&running] { running.io.run(); });
    return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

}  // namespace practice
