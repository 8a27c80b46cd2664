// libFuzzer target over what reads a request from the wire: Beast's parser with the service's limits, the
// route matcher on the raw target, and the JSON body reader.
#include "service/json_body.hpp"
#include "transport/request_reader.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace practice;

// The patterns of both services' tables; the handlers only record that they were reached.
std::vector<Route> const& routes()
{
    static const std::vector<Route> table = [] {
        std::vector<Route> all;
        auto reached = [](const Request&, const PathParams&) { return empty_reply(204); };
        for (auto [method, pattern] : {std::pair{"POST", "/accounts/register"},
                                       {"POST", "/accounts/login"},
                                       {"POST", "/accounts/validate"},
                                       {"GET", "/accounts/fetch"},
                                       {"GET", "/students/skills/"},
                                       {"PATCH", "/students/skills/{}/performance"},
                                       {"GET", "/modules"},
                                       {"GET", "/generate/{}/"}})
            all.push_back({method, pattern, reached});
        return all;
    }();
    return table;
}

void check(bool holds)
{
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    RequestParser parser;
    apply_request_limits(parser);
    parser.eager(true);
    boost::system::error_code ec;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    // Fed in two pieces, as a request arriving over several reads would be. As with a socket's
    // read buffer, what the parser has not consumed yet stays in front of the next piece.
    std::size_t split = size ? data[0] % (size + 1) : 0;
    std::string pending;
    for (std::string_view piece : {bytes.substr(0, split), bytes.substr(split)}) {
        pending.append(piece);
        while (!pending.empty() && !ec && !parser.is_done()) {
            std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
            pending.erase(0, used);
            if (ec == boost::beast::http::error::need_more) {
                ec = {};
                break;
            }
            if (used == 0) break;
        }
    }
    if (ec) {
        check(refusal_status(ec) != 0 || ec == boost::beast::http::error::partial_message);
        return 0;
    }
    if (!parser.is_done()) return 0;
    // As served: a head with ambiguous framing or Host fields is refused before any handler sees it.
    if (head_refusal(parser) != 0) return 0;
    Request request = to_request(parser.release(), "127.0.0.1");
    check(request.body.size() <= max_body_bytes);
    auto match = match_route(routes(), request.method, request.target);
    check((match.route != nullptr) != (match.refusal.status != 200));
    if (match.route) {
        std::size_t slots = 0;
        for (std::size_t at = match.route->pattern.find("{}"); at != std::string::npos;
             at = match.route->pattern.find("{}", at + 1))
            ++slots;
        check(match.params.size() == slots);
    }
    if (auto body = exact_object(request.body, {"username", "password"})) check(body->is_object() && body->size() == 2);
    return 0;
}
