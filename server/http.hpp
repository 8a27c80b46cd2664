// HTTPS plumbing shared by both services: replies, routing on the raw path, listeners and the access log.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace practice {

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;
};

/// A JSON body with `status`.
[[nodiscard]] Reply json_reply(int status, const nlohmann::ordered_json& body);
/// `{"error": message}` with `status`.
[[nodiscard]] Reply error_reply(int status, std::string_view message);
/// No body at all (201, 204).
[[nodiscard]] Reply empty_reply(int status);

/// Percent-decoded path parameters, in the order of the pattern's "{}" segments.
using PathParams = std::vector<std::string>;
using RouteHandler = std::function<Reply(const httplib::Request&, const PathParams&)>;

struct Route {
    std::string method;
    /// Literal segments and "{}" for one parameter, e.g. "/students/skills/{}/performance".
    std::string pattern;
    RouteHandler handler;
};

/// The bytes of a request body refused with 413.
constexpr std::size_t max_body_bytes = 64 * 1024;

/// One TLS listener serving a fixed table of routes.
class HttpsListener {
public:
    /// Loads the certificate chain and key; an error text when they are unusable.
    static std::expected<std::unique_ptr<HttpsListener>, std::string> create(
        std::string name, const std::string& cert_file, const std::string& key_file, std::vector<Route> routes);

    /// Binds `address`:`port` (0 picks a free port); the port actually bound, or an error.
    [[nodiscard]] std::expected<int, std::string> bind(const std::string& address, int port);
    /// Serves until stop(); blocks the calling thread.
    void serve();
    /// Stops accepting, lets in-flight requests finish.
    void stop();
    [[nodiscard]] bool is_running() const { return m_server->is_running(); }
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    HttpsListener(std::string name, std::unique_ptr<httplib::SSLServer> server, std::vector<Route> routes);
    void dispatch(const httplib::Request& request, httplib::Response& response) const;

    std::string m_name;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::vector<Route> m_routes;
};

}  // namespace practice
