// Runs the real brisvane-practice binary for a test and talks to it over HTTPS with certificate checks on.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace practice_test {

/// A fresh directory under the system temp dir, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(std::string const& prefix = "practice-test");
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/// The test CA and server certificate, made once per test program by scripts/dev-certs.sh.
std::filesystem::path const& test_certs();

struct Answer {
    int status = 0;  // 0 when no HTTP answer arrived
    std::string body;
    std::string content_type;
    std::string retry_after;
};

/// One running service process; stopped with SIGTERM on destruction.
class PracticeService {
public:
    /// Starts the binary with `args` plus certificates and free ports; waits for "ready".
    explicit PracticeService(std::vector<std::string> args);
    ~PracticeService();
    PracticeService(PracticeService const&) = delete;
    PracticeService& operator=(PracticeService const&) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] int knowledge_port() const { return m_knowledge_port; }
    [[nodiscard]] int questions_port() const { return m_questions_port; }
    /// The admin listener's port, when started with --admin-listen ADDRESS:0.
    [[nodiscard]] int admin_port() const { return m_admin_port; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    /// Everything the service wrote on stderr so far.
    [[nodiscard]] std::string log() const;

    /// Sends `signal` and waits; the exit status, or -1 when it died by a signal.
    int stop(int signal = SIGTERM);

private:
    pid_t m_pid = -1;
    bool m_ready = false;
    int m_knowledge_port = 0;
    int m_questions_port = 0;
    int m_admin_port = 0;
    TempDir m_scratch{"practice-proc"};
};

enum class Connections { fresh_per_request, kept_alive };

/// A client bound to one port, verifying the server against the test CA.
class Https {
public:
    /// Fresh connections by default, as the app makes them; keep-alive only for tight loops of requests
    /// (an idle kept connection may be closed by the server just as the next request goes out).
    /// `source` picks the loopback address requests come from (any of 127.0.0.0/8), for tests of per-address
    /// limits; empty lets the system choose.
    explicit Https(int port, Connections connections = Connections::fresh_per_request, std::string const& source = {});
    /// Sends one request; `path` goes out exactly as given (already percent-encoded).
    Answer send(std::string const& method, std::string const& path, std::string const& body = {},
                std::optional<std::string> const& bearer = std::nullopt);

private:
    std::unique_ptr<httplib::SSLClient> m_client;
};

/// Runs a command line with /bin/sh; its exit status.
int run_command(std::string const& command_line);

/// Text of a whole file.
std::string read_file(std::filesystem::path const& path);

}  // namespace practice_test
