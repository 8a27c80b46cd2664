// Process and HTTPS helpers for the service tests.
#include "practice_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs the service as a child process and talks to it over TLS. PracticeService spawns the binary
// with its stdout on a pipe, waits there for the ready line, and only then reads the ports that
// Https clients connect to; stderr goes to a file that log() returns. The child gets this
// process's environment, so variables must be set before the constructor runs. Server and clients
// share one set of certificates, made on first use.
extern char** environ;

namespace practice_test {

TempDir::TempDir(std::string const& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable and
    // holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int run_command(std::string const& command_line)
{
    int status = std::system(command_line.c_str());
    // std::system returns a wait status, not the exit code: exit 3 arrives as 768 on Linux and is
    // unpacked here. A shell ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path const& test_certs()
{
    // Both statics are set up once, in this order, as the script writes into the directory. If the
    // script fails, `made` stays false and every later call throws too.
    static TempDir dir("practice-certs");
    static bool made = [] { return run_command(std::string(PRACTICE_DEV_CERTS) + " " + dir.path().string()) == 0; }();
    if (!made) throw std::runtime_error("scripts/dev-certs.sh failed");
    return dir.path();
}

PracticeService::PracticeService(std::vector<std::string> args)
{
    auto ports_file = m_scratch.path() / "ports";
    auto log_file = m_scratch.path() / "stderr";
    std::vector<std::string> argv = {PRACTICE_BIN,
                                     "--cert",
                                     (test_certs() / "server.pem").string(),
                                     "--key",
                                     (test_certs() / "server-key.pem").string(),
                                     "--knowledge-port",
                                     "0",
                                     "--questions-port",
                                     "0",
                                     "--ports-file",
                                     ports_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of `argv`, which must not change or go away before the
    // spawn.
    std::vector<char*> raw;
    for (auto& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    // In the child, stdout becomes the pipe's write end and stderr the log file.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int spawned = posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, raw.data(), environ);
    // The parent's copy of the write end is closed next; while it were open, a child that died
    // early would never show up as end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        m_pid = -1;
        ::close(out[0]);
        return;
    }

    // Generous: the first start hashes a dummy password and, on PostgreSQL, migrates the schema.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string seen;
    while (seen.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        // Waits in slices of 200 ms, so the deadline is checked even when the child prints
        // nothing.
        if (::poll(&fd, 1, 200) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // End of file: the child has closed its stdout, usually by exiting, so waiting longer is
        // pointless.
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Stricter than the loop's search: "ready\n" with other output before or after it ends the
    // wait but does not count as ready.
    m_ready = seen == "ready\n";
    // The process may still be running; `m_pid` is kept so that the destructor stops it.
    if (!m_ready) return;
    std::istringstream ports(read_file(ports_file));
    std::string line;
    while (std::getline(ports, line)) {
        // 15 is the length of "knowledge_port=" and of "questions_port=", 11 that of
        // "admin_port=".
        if (line.starts_with("knowledge_port=")) m_knowledge_port = std::stoi(line.substr(15));
        if (line.starts_with("questions_port=")) m_questions_port = std::stoi(line.substr(15));
        if (line.starts_with("admin_port=")) m_admin_port = std::stoi(line.substr(11));
    }
}

PracticeService::~PracticeService()
{
    if (m_pid > 0) stop();
}

std::string PracticeService::log() const
{
    return read_file(m_scratch.path() / "stderr");
}

// Sends the signal and waits for as long as the process takes. Returns its exit code, or -1 when a
// signal ended it or nothing was running.
int PracticeService::stop(int signal)
{
    if (m_pid <= 0) return -1;
    ::kill(m_pid, signal);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // The number may be reused once the child is reaped, so it is forgotten; the destructor then
    // does nothing.
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Https::Https(int port, Connections connections, std::string const& source)
        : m_client(std::make_unique<httplib::SSLClient>("localhost", port))
{
    // A write to a connection the server has just closed must fail the request, not kill the test.
    static bool const sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    m_client->set_ca_cert_path((test_certs() / "ca.pem").c_str());
    m_client->enable_server_certificate_verification(true);
    // Paths go out as written, so a test decides on the escaping itself.
    m_client->set_url_encode(false);
    m_client->set_keep_alive(connections == Connections::kept_alive);
    // Not an interface name, so the library binds it as an address.
    if (!source.empty()) m_client->set_interface(source);
}

Answer Https::send(std::string const& method, std::string const& path, std::string const& body,
                   std::optional<std::string> const& bearer)
{
    httplib::Headers headers;
    if (bearer) headers.emplace("Authorization", "Bearer " + *bearer);
    // GET ignores `body`, and any method other than the three named is sent as DELETE.
    auto result = method == "GET"     ? m_client->Get(path, headers)
                  : method == "POST"  ? m_client->Post(path, headers, body, "application/json")
                  : method == "PATCH" ? m_client->Patch(path, headers, body, "application/json")
                                      : m_client->Delete(path, headers, body, "application/json");
    // No response at all, such as a refused or broken connection, gives an empty Answer instead of
    // an exception.
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Content-Type"),
            result->get_header_value("Retry-After")};
}

}  // namespace practice_test
