// Many commands in flight at once: a core makes one call (as the app's start does), then starts
// CALLS handle_fetch_topics calls together against the peer at BENCH_PEER_URL (its CA in
// SSL_CERT_FILE) and times them until the last answer is in. Prints "<burst ms> <one call ms>";
// bench/core_bench.sh sets it against curl's parallel mode on the same peer.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "support/run_command.hpp"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    int calls = argc > 1 ? std::stoi(argv[1]) : 64;
    char const* url = std::getenv("BENCH_PEER_URL");
    if (!url) {
        std::cerr << "BENCH_PEER_URL must name the peer\n";
        return 2;
    }
    namespace t = brisvane::testing;
    t::TempDir data;
    std::ofstream(data.path() / "jwt.txt") << t::unexpired_token();
    auto core = brisvane::Core::start(brisvane::Settings{url, url});
    if (!core) {
        std::cerr << core.error() << "\n";
        return 1;
    }
    nlohmann::json args{{"app_data_dir", data.str()}};

    auto start = Clock::now();
    if (!t::run_command(**core, "handle_fetch_topics", args)) {
        std::cerr << "the first call failed\n";
        return 1;
    }
    double single_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::mutex mutex;
    std::condition_variable done;
    int finished = 0, failed = 0;
    start = Clock::now();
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
    if (failed) {
        std::cerr << failed << " of " << calls << " calls failed\n";
        return 1;
    }
    std::cout << burst_ms << ' ' << single_ms << "\n";
    return 0;
}
