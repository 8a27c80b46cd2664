// An in-process HTTPS service for the core's tests: it records every request and answers as each
// test scripts, with a certificate from a CA made at test time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::testing {

/// One request as it arrived.
struct Recorded {
    std::string method;
    std::string target;  ///< the raw request target, percent-encoding untouched
    std::string body;
    std::multimap<std::string, std::string> headers;  ///< names lower-cased

    [[nodiscard]] std::size_t header_count(std::string const& name) const { return headers.count(name); }
    [[nodiscard]] std::optional<std::string> header(std::string const& name) const;
};

/// What the peer answers to one request.
struct Answer {
    Answer(int status_code = 200, std::string body_text = {},
           std::optional<std::string> type = std::string("application/json"),
           std::optional<std::string> location_header = std::nullopt,
           std::chrono::milliseconds hold = std::chrono::milliseconds(0), bool cut = false)
            : status(status_code), body(std::move(body_text)), content_type(std::move(type)),
              location(std::move(location_header)), delay(hold), cut_body(cut)
    {
    }

    int status;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> location;  ///< sets a Location header (for redirects)
    std::chrono::milliseconds delay;  ///< held this long before the head is sent
    bool cut_body;  ///< promise twice the body's length, send it, then hang up
};

/// The CA, a certificate for localhost and 127.0.0.1, and one for another host, made once per
/// process in a temporary directory.
struct TestCertificates {
    std::filesystem::path ca_file;
    std::filesystem::path server_cert, server_key;
    std::filesystem::path wrong_host_cert, wrong_host_key;
};
[[nodiscard]] TestCertificates const& test_certificates();

class TestPeer {
public:
    enum class Identity { localhost, wrong_host };

    explicit TestPeer(Identity identity = Identity::localhost, int threads = 8);
    ~TestPeer();
    TestPeer(TestPeer const&) = delete;
    TestPeer& operator=(TestPeer const&) = delete;

    /// https://127.0.0.1:<port>; `host` replaces the address (e.g. "localhost").
    [[nodiscard]] std::string base_url(std::string const& host = "127.0.0.1") const;
    [[nodiscard]] int port() const { return m_port; }

    /// Every later request is answered by `script`; the default answers 404 with an empty body.
    void answer(std::function<Answer(Recorded const&)> script);
    /// Answers every later request the same way.
    void answer_always(Answer fixed);

    [[nodiscard]] std::vector<Recorded> requests() const;

    struct Server;

private:
    std::unique_ptr<Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Recorded> m_requests;
    std::function<Answer(Recorded const&)> m_script;
};

/// An https URL on a loopback port where nothing listens.
[[nodiscard]] std::string closed_port_url();

}  // namespace brisvane::testing
