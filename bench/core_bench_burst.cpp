// Many commands in flight at once: N handle_fetch_topics calls against a peer that holds every
// answer DELAY ms, started together in one core. Prints one call's time, the burst's time and
// their ratio; the target is a burst within 1.5 times one call.
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>

#include "support/run_command.hpp"
#include "support/test_peer.hpp"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    int calls = argc > 1 ? std::stoi(argv[1]) : 64;
    int delay_ms = argc > 2 ? std::stoi(argv[2]) : 200;
    namespace t = brisvane::testing;

    // The peer runs in this process unless BENCH_PEER_URL names one outside it (with its CA in
    // SSL_CERT_FILE), so that its TLS work does not count against the core.
    std::unique_ptr<t::TestPeer> peer;
    std::string url;
    if (char const* external = std::getenv("BENCH_PEER_URL")) {
        url = external;
    } else {
        peer = std::make_unique<t::TestPeer>(t::TestPeer::Identity::localhost, calls + 8);  // a thread per held answer
        peer->answer_always({200, R"(["fractions"])", "application/json", std::nullopt, std::chrono::milliseconds(delay_ms)});
        url = peer->base_url();
        ::setenv("SSL_CERT_FILE", t::test_certificates().ca_file.c_str(), 1);
    }
    t::TempDir data;
    std::ofstream(data.path() / "jwt.txt") << t::unexpired_token();
    auto core = brisvane::Core::start(brisvane::Settings{url, url});
    if (!core) {
        std::cerr << core.error() << "\n";
        return 1;
    }
    nlohmann::json args{{"app_data_dir", data.str()}};

    // One call alone, best of three.
    double single_ms = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        if (!t::run_command(**core, "handle_fetch_topics", args)) {
            std::cerr << "a single call failed\n";
            return 1;
        }
        single_ms = std::min(single_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    std::mutex mutex;
    std::condition_variable done;
    int finished = 0, failed = 0;
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        (*core)->dispatch("handle_fetch_topics", args, [&](brisvane::CommandResult result) {
            std::lock_guard lock(mutex);
            ++finished;
            failed += result ? 0 : 1;
            done.notify_all();
        });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished == calls; });
    double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::cout << "burst of " << calls << " calls, answers held " << delay_ms << " ms\n"
              << "  one call:        " << single_ms << " ms (reference)\n"
              << "  all " << calls << " calls:    " << burst_ms << " ms (target <= 1.5 x reference = "
              << 1.5 * single_ms << " ms)\n"
              << "  ratio:           " << burst_ms / single_ms << (failed ? "  FAILED CALLS: " + std::to_string(failed) : "")
              << "\n";
    return failed ? 1 : 0;
}
