// Routes match the raw request target segment by segment, so a parameter holding "%2F" stays one segment
// (the library's own path is already decoded and its regex routes would split it).
#include "http.hpp"

#include "text.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace practice {

namespace {

// Longest accepted request target; keeps the library's catch-all regex match on short input.
constexpr std::size_t max_target_length = 2048;
// Each open connection holds one of these threads until it closes, so this also caps how many
// connections are served at once.
constexpr std::size_t worker_threads = 16;
constexpr const char* any_path = R"([\s\S]*)";

// Set by the pre-routing handler and read by log_request: both run on the worker that handles the
// request, so one slot per thread needs no lock.
thread_local std::chrono::steady_clock::time_point request_started;
std::mutex log_mutex;

// Keeps empty segments: "/a/b" gives "a" and "b", "/a/" gives "a" and "", and "/" gives one "".
// The path must not be empty, since substr(1) would throw. The results point into the caller's
// text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 1;
    while (true) {
        std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

std::string_view raw_path(const httplib::Request& request) {
    std::string_view target = request.target;
    return target.substr(0, target.find('?'));
}

void log_request(const httplib::Request& request, const httplib::Response& response) {
    // Requests refused before routing (a bad request line) never set a start time.
    bool timed = request_started != std::chrono::steady_clock::time_point{};
    double ms = timed ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_started)
                            .count()
                      : 0.0;
    // Cleared because the worker thread is reused: a later request refused before routing would
    // otherwise be timed from this one.
    request_started = {};
    // The raw target is still percent-encoded, so a path cannot break the line; bodies and headers never appear.
    std::string path(raw_path(request).substr(0, 200));
    std::lock_guard lock(log_mutex);
    std::fprintf(stderr, "%s %s %d %.1fms\n", request.method.c_str(), path.c_str(), response.status, ms);
}

// Decodes in place and stops at the first bad parameter, so on false the list is half decoded and
// must be dropped. Running after the split, it hands "a%2Fb" to a handler as the single value
// "a/b".
bool decode_params(PathParams& params) {
    for (auto& param : params) {
        auto decoded = percent_decode(param);
        if (!decoded) return false;
        param = std::move(*decoded);
    }
    return true;
}

// Words for the statuses the library itself produces (bad request line, oversized body...).
const char* status_text(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request body too large";
        case 414: return "request target too long";
        case 431: return "request headers too large";
        default: return status >= 500 ? "internal error" : "request refused";
    }
}

}  // namespace

// Invalid UTF-8 in a string becomes the replacement character; with its default error handler,
// dump would throw instead.
Reply json_reply(int status, const nlohmann::ordered_json& body) {
    return {status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json"};
}

Reply error_reply(int status, std::string_view message) {
    return json_reply(status, nlohmann::ordered_json{{"error", message}});
}

// With body and content type both empty, dispatch skips set_content, so the reply carries no
// Content-Type.
Reply empty_reply(int status) { return {status, {}, {}}; }

std::expected<std::unique_ptr<HttpsListener>, std::string> HttpsListener::create(
    std::string name, const std::string& cert_file, const std::string& key_file, std::vector<Route> routes) {
    auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    if (!server->is_valid())
        return std::unexpected("cannot load the certificate " + cert_file + " with the key " + key_file);
    // Whatever the system's OpenSSL defaults, nothing older than TLS 1.2.
    SSL_CTX_set_min_proto_version(server->ssl_context(), TLS1_2_VERSION);
    return std::unique_ptr<HttpsListener>(new HttpsListener(std::move(name), std::move(server), std::move(routes)));
}

HttpsListener::HttpsListener(std::string name, std::unique_ptr<httplib::SSLServer> server, std::vector<Route> routes)
    : m_name(std::move(name)), m_server(std::move(server)), m_routes(std::move(routes)) {
    m_server->new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    m_server->set_payload_max_length(max_body_bytes);
    // Headers and body go out in two writes; without this, Nagle and delayed ACKs add 40 ms to each reply.
    m_server->set_tcp_nodelay(true);
    // An idle kept-alive connection holds a worker, and shutdown waits for it: keep the wait short.
    m_server->set_keep_alive_timeout(2);
    // A target of 2048 bytes passes and one of 2049 gets 414. Returning Handled ends the request
    // here, before the catch-all regex is tried.
    m_server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        request_started = std::chrono::steady_clock::now();
        if (request.target.size() <= max_target_length) return httplib::Server::HandlerResponse::Unhandled;
        Reply reply = error_reply(414, "request target too long");
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type.c_str());
        return httplib::Server::HandlerResponse::Handled;
    });
    // The lambda keeps a pointer to this listener, so the object must not be moved or destroyed
    // while the server runs.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    m_server->Get(any_path, handler);
    m_server->Post(any_path, handler);
    m_server->Patch(any_path, handler);
    m_server->Put(any_path, handler);
    m_server->Delete(any_path, handler);
    m_server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) {
        // The library calls this for statuses of 400 and above, replies from dispatch included;
        // those already carry a body and pass unchanged.
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Reply reply = error_reply(response.status, status_text(response.status));
        response.set_content(reply.body, reply.content_type.c_str());
        return httplib::Server::HandlerResponse::Handled;
    }));
    m_server->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        Reply reply = error_reply(500, "internal error");
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type.c_str());
    });
    m_server->set_logger(log_request);
}

// Walks the table in order, and the first route matching both path and method answers, so a
// literal route must come before a "{}" route that would also match. Literal segments are compared
// still encoded. The table does not change after construction, so workers can read it together
// without a lock.
void HttpsListener::dispatch(const httplib::Request& request, httplib::Response& response) const {
    auto segments = split_path(raw_path(request));
    bool path_known = false;
    std::string allowed;
    for (const auto& route : m_routes) {
        auto pattern = split_path(route.pattern);
        if (pattern.size() != segments.size()) continue;
        PathParams params;
        bool matches = true;
        for (std::size_t i = 0; i < pattern.size() && matches; ++i) {
            // An empty segment is accepted too: "/students/skills//performance" gives the
            // parameter "".
            if (pattern[i] == "{}") params.emplace_back(segments[i]);
            else matches = pattern[i] == segments[i];
        }
        if (!matches) continue;
        path_known = true;
        // Keeps looking, as a later route may have the same path with the right method. With
        // routes for GET and PATCH, a DELETE leaves "GET, PATCH" for the Allow header.
        if (route.method != request.method) {
            allowed += (allowed.empty() ? "" : ", ") + route.method;
            continue;
        }
        // Decoding waits until path and method match, so a bad escape under an unknown path is
        // still a 404.
        Reply reply = decode_params(params) ? route.handler(request, params)
                                            : error_reply(400, "malformed percent-encoding in the path");
        response.status = reply.status;
        if (!reply.body.empty() || !reply.content_type.empty())
            response.set_content(reply.body, reply.content_type.c_str());
        return;
    }
    Reply reply = path_known ? error_reply(405, "method not allowed") : error_reply(404, "not found");
    if (path_known) response.set_header("Allow", allowed);
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type.c_str());
}

std::expected<int, std::string> HttpsListener::bind(const std::string& address, int port) {
    // Both calls are reduced to a port or -1: bind_to_any_port returns the port it chose, while
    // bind_to_port returns only success or failure.
    int bound = port == 0 ? m_server->bind_to_any_port(address) : (m_server->bind_to_port(address, port) ? port : -1);
    if (bound <= 0) return std::unexpected("cannot listen on " + address + ":" + std::to_string(port));
    return bound;
}

// Needs a successful bind first. As it blocks, stop has to come from another thread.
void HttpsListener::serve() { m_server->listen_after_bind(); }

void HttpsListener::stop() { m_server->stop(); }

}  // namespace practice
