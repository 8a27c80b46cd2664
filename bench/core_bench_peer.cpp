// A loopback HTTPS peer for bench/core_bench.sh: answers every request with a short topic list,
// prints "<base URL> <CA file>" and serves until its standard input closes.
#include <iostream>
#include <string>

#include "support/test_peer.hpp"

int main(int argc, char** argv)
{
    int delay_ms = argc > 1 ? std::stoi(argv[1]) : 0;
    int threads = argc > 2 ? std::stoi(argv[2]) : 16;  // one per answer held at the same time
    brisvane::testing::TestPeer peer(brisvane::testing::TestPeer::Identity::localhost, threads);
    peer.answer_always({200, R"(["fractions","Linear equations"])", "application/json", std::nullopt,
                        std::chrono::milliseconds(delay_ms)});
    std::cout << peer.base_url() << ' ' << brisvane::testing::test_certificates().ca_file.string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}
