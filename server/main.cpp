// brisvane-practice: starts the knowledge-tracing and question-generation listeners and runs until a signal.
#include "learning/fit_command.hpp"
#include "operations/admin_server.hpp"
#include "operations/metrics.hpp"
#include "options.hpp"
#include "security/access_tokens.hpp"
#include "security/passwords.hpp"
#include "service/knowledge_service.hpp"
#include "service/question_service.hpp"
#include "store/store.hpp"
#include "transport/https_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <optional>
#include <random>
#include <sys/resource.h>

using namespace practice;

namespace {

int fail(std::string const& message, int status = 1, char const* program = "brisvane-practice")
{
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return status;
}

int exit_status(StoreError const& error)
{
    return error.kind == StoreErrorKind::newer_schema ? exit_newer_schema : 1;
}

struct SigningKeys {
    Pkey private_key;
    Pkey public_key;
};

// The store's key, made there on first start.
std::expected<SigningKeys, std::string> load_signing_keys(Store& store)
{
    auto pem = store.signing_key(generate_ed25519_pem);
    if (!pem) return std::unexpected(pem.error().message);
    auto private_key = load_ed25519_private(*pem);
    if (!private_key) return std::unexpected(private_key.error());
    auto public_key = ed25519_public_of(private_key->get());
    if (!public_key) return std::unexpected(public_key.error());
    return SigningKeys{std::move(*private_key), std::move(*public_key)};
}

std::expected<void, std::string> write_ports_file(std::filesystem::path const& path, int knowledge, int questions,
                                                  int admin)
{
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (knowledge) out << "knowledge_port=" << knowledge << "\n";
        if (questions) out << "questions_port=" << questions << "\n";
        if (admin) out << "admin_port=" << admin << "\n";
        if (!out.flush()) return std::unexpected("cannot write " + temporary.string());
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return std::unexpected("cannot write " + path.string() + ": " + ec.message());
    return {};
}

std::string url_host(std::string const& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

struct Planned {
    std::string name;
    std::vector<Route> routes;
    HandlerWork work;
    int port;
};

// Binds every listener, then makes the bound ports known (stderr, and the ports file when asked for).
std::expected<void, std::string> bind_all(HttpsServer& server, std::vector<Planned>& planned, Options const& options,
                                          AdminServer const* admin)
{
    int ports[2] = {0, 0};
    for (auto& entry : planned) {
        auto bound = server.listen(entry.name, options.bind_address, entry.port, std::move(entry.routes), entry.work);
        if (!bound) return std::unexpected(entry.name + ": " + bound.error());
        ports[entry.name == "knowledge" ? 0 : 1] = *bound;
        std::fprintf(stderr, "%s: %s://%s:%d\n", entry.name.c_str(), options.transport.plain_http ? "http" : "https",
                     url_host(options.bind_address).c_str(), *bound);
    }
    if (admin)
        std::fprintf(stderr, "admin: http://%s:%d\n", url_host(options.admin_listen->first).c_str(), admin->port());
    if (options.ports_file) return write_ports_file(*options.ports_file, ports[0], ports[1], admin ? admin->port() : 0);
    return {};
}

// Each open connection holds a descriptor: allow as many as the hard limit lets us, so the connection caps
// and not EMFILE decide who gets served.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv)
{
    Command command = argc > 1 && std::string_view(argv[1]) == "fit" ? Command::fit : Command::serve;
    int skipped = command == Command::fit ? 2 : 1;
    auto parsed = parse_options(command, std::span<char* const>(argv + skipped, argv + argc));
    char const* name = command == Command::fit ? "brisvane-practice fit" : "brisvane-practice";
    if (!parsed) return fail(parsed.error() + "\nTry '" + name + " --help'.", 2, name);
    Options const& options = *parsed;
    if (options.help) {
        std::cout << usage_text(command);
        return 0;
    }
    if (command == Command::fit) {
        auto store = open_store(command, options);
        if (!store) return fail(store.error().message, exit_status(store.error()), name);
        return run_fit_command(**store, options.dry_run);
    }

    // Password hashes borrow 19 MiB each. Left to itself glibc raises its mmap threshold after the first such
    // block is freed, and every worker thread's arena then keeps one for good; a fixed threshold returns them.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    // Signals are taken by sigwait; every thread started from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto store = open_store(command, options);
    if (!store) return fail(store.error().message, exit_status(store.error()));
    auto keys = load_signing_keys(**store);
    if (!keys) return fail(keys.error());
    AccessTokenVerifier verifier(std::move(keys->public_key));
    // One model for every instance on the database, whichever one the balancer picks.
    auto model = settle_model_defaults(**store, options);
    if (!model) return fail(model.error());

    raise_descriptor_limit();
    auto server = HttpsServer::create(options.cert_file, options.key_file, options.transport);
    if (!server) return fail(server.error());
    std::vector<Planned> planned;
    std::optional<KnowledgeService> knowledge;
    std::optional<QuestionService> questions;
    if (options.services != ServiceSet::questions) {
        auto dummy_secret = random_bytes(16);
        if (!dummy_secret) return fail(dummy_secret.error());
        auto dummy_hash = hash_password(*dummy_secret);
        if (!dummy_hash) return fail(dummy_hash.error());
        knowledge.emplace(**store, AccessTokenIssuer(std::move(keys->private_key), options.token_minutes * 60),
                          verifier, *model, *dummy_hash);
        // Storage and password hashing block: these handlers run on the server's pool.
        planned.push_back({"knowledge", knowledge->routes(), HandlerWork::pooled, options.knowledge_port});
    }
    if (options.services != ServiceSet::knowledge) {
        std::random_device entropy;
        std::uint64_t seed = options.seed ? *options.seed : (std::uint64_t{entropy()} << 32) ^ entropy();
        questions.emplace(verifier, seed);
        // A token check and a generated question: CPU only, a few microseconds, run where the request is read.
        planned.push_back({"questions", questions->routes(), HandlerWork::inline_, options.questions_port});
    }

    // Requests count under their route's pattern, so made-up targets share one "other".
    std::vector<std::vector<Route>> route_sets;
    for (auto const& entry : planned)
        route_sets.push_back(entry.routes);
    metrics().set_route_namer([route_sets](std::string_view method, std::string_view target) -> std::string {
        for (const auto& routes : route_sets)
            if (auto match = match_route(routes, method, target); match.route) return match.route->pattern;
        return "other";
    });
    std::unique_ptr<AdminServer> admin;
    if (options.admin_listen) {
        Store& kept = **store;
        auto started = AdminServer::start(options.admin_listen->first, options.admin_listen->second,
                                          [&kept]() -> std::expected<void, std::string> {
                                              if (auto ready = kept.check_ready(); !ready)
                                                  return std::unexpected(ready.error().message);
                                              return {};
                                          });
        if (!started) return fail(started.error());
        admin = std::move(*started);
    }

    if (auto bound = bind_all(**server, planned, options, admin.get()); !bound) return fail(bound.error());
    (*server)->start();
    std::cout << "ready" << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::fprintf(stderr, "stopping on signal %d\n", signal_number);
    draining() = true;
    if (std::size_t left = (*server)->stop()) {
        // Those handlers still use the store and the services: free nothing under them, leave as we are. What
        // they finish is stored by then or never; their clients got no answer either way.
        std::fprintf(stderr, "stopped with %zu requests still being handled; their replies were not sent\n", left);
        std::_Exit(0);
    }
    admin.reset();
    server->reset();
    store->reset();
    return 0;
}
