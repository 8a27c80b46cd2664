// brisvane-practice: starts the knowledge-tracing and question-generation listeners and runs until a signal.
#include "access_tokens.hpp"
#include "http.hpp"
#include "knowledge_service.hpp"
#include "options.hpp"
#include "passwords.hpp"
#include "question_service.hpp"
#include "store.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

using namespace practice;

namespace {

int fail(const std::string& message, int status = 1) {
    std::fprintf(stderr, "brisvane-practice: %s\n", message.c_str());
    return status;
}

std::expected<std::unique_ptr<Store>, std::string> open_store(const Options& options) {
    StoreResult<std::unique_ptr<Store>> store;
    if (options.database_url) {
        store = open_postgres_store(*options.database_url);
    } else {
        auto dir = options.data_dir ? std::expected<std::filesystem::path, std::string>(*options.data_dir)
                                    : default_data_dir();
        if (!dir) return std::unexpected(dir.error());
        store = open_sqlite_store(*dir);
    }
    if (!store) return std::unexpected(store.error().message);
    return std::move(*store);
}

std::expected<void, std::string> write_ports_file(const std::filesystem::path& path, int knowledge, int questions) {
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (knowledge) out << "knowledge_port=" << knowledge << "\n";
        if (questions) out << "questions_port=" << questions << "\n";
        if (!out.flush()) return std::unexpected("cannot write " + temporary.string());
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return std::unexpected("cannot write " + path.string() + ": " + ec.message());
    return {};
}

std::string url_host(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_options(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!parsed) return fail(parsed.error() + "\nTry 'brisvane-practice --help'.", 2);
    const Options& options = *parsed;
    if (options.help) {
        std::cout << usage_text();
        return 0;
    }

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto store = open_store(options);
    if (!store) return fail(store.error());
    auto pem = (*store)->signing_key(generate_ed25519_pem);
    if (!pem) return fail(pem.error().message);
    auto private_key = load_ed25519_private(*pem);
    if (!private_key) return fail(private_key.error());
    auto public_key = ed25519_public_of(private_key->get());
    if (!public_key) return fail(public_key.error());
    AccessTokenVerifier verifier(std::move(*public_key));

    struct Planned {
        std::unique_ptr<HttpsListener> listener;
        int port;
    };
    std::vector<Planned> planned;
    std::optional<KnowledgeService> knowledge;
    std::optional<QuestionService> questions;
    if (options.services != ServiceSet::questions) {
        auto dummy_secret = random_bytes(16);
        auto dummy_hash = dummy_secret ? hash_password(*dummy_secret) : std::unexpected(dummy_secret.error());
        if (!dummy_hash) return fail(dummy_hash.error());
        knowledge.emplace(**store, AccessTokenIssuer(std::move(*private_key), options.token_minutes * 60), verifier,
                          options.model, *dummy_hash);
        auto listener = HttpsListener::create("knowledge", options.cert_file, options.key_file, knowledge->routes());
        if (!listener) return fail(listener.error());
        planned.push_back({std::move(*listener), options.knowledge_port});
    }
    if (options.services != ServiceSet::knowledge) {
        std::uint64_t seed = options.seed ? *options.seed : std::random_device{}() * 0x100000000ull ^ std::random_device{}();
        questions.emplace(verifier, seed);
        auto listener = HttpsListener::create("questions", options.cert_file, options.key_file, questions->routes());
        if (!listener) return fail(listener.error());
        planned.push_back({std::move(*listener), options.questions_port});
    }

    int knowledge_port = 0;
    int questions_port = 0;
    for (auto& entry : planned) {
        auto bound = entry.listener->bind(options.bind_address, entry.port);
        if (!bound) return fail(entry.listener->name() + ": " + bound.error());
        (entry.listener->name() == "knowledge" ? knowledge_port : questions_port) = *bound;
        std::fprintf(stderr, "%s: https://%s:%d\n", entry.listener->name().c_str(),
                     url_host(options.bind_address).c_str(), *bound);
    }
    if (options.ports_file) {
        if (auto written = write_ports_file(*options.ports_file, knowledge_port, questions_port); !written)
            return fail(written.error());
    }

    std::vector<std::thread> threads;
    for (auto& entry : planned) threads.emplace_back([&listener = *entry.listener] { listener.serve(); });
    for (auto& entry : planned) {
        while (!entry.listener->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::cout << "ready" << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::fprintf(stderr, "stopping on signal %d\n", signal_number);
    for (auto& entry : planned) entry.listener->stop();
    for (auto& thread : threads) thread.join();
    planned.clear();
    store->reset();
    return 0;
}
