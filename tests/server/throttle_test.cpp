// The sign-in throttle and the connection caps on a clock of the test's own, where hours pass at once.
#include "address_block.hpp"
#include "connection_registry.hpp"
#include "login_throttle.hpp"

#include <gtest/gtest.h>

using namespace practice;
using namespace std::chrono_literals;

namespace {

TEST(Throttle, GuessesFromOneAddressWaitTwiceAsLongEachTimeUpToACap) {
    LoginThrottle throttle;
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    for (int free = 0; free < 6; ++free) ASSERT_TRUE(throttle.begin_attempt("192.0.2.1", "ada", now));
    // Waits after the 6th, 7th... wrong password: 1, 2, 4 ... 512 s, then 15 minutes for good.
    for (long wait : {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900}) {
        auto refused = throttle.begin_attempt("192.0.2.1", "ada", now + std::chrono::seconds(wait) - 1ms);
        ASSERT_FALSE(refused) << wait;
        EXPECT_EQ(refused.error(), std::chrono::seconds(1)) << wait;
        now += std::chrono::seconds(wait);
        ASSERT_TRUE(throttle.begin_attempt("192.0.2.1", "ada", now)) << wait;
    }
    // The wait counts from when the wrong answer is known, however long checking it took.
    throttle.failed("192.0.2.1", "ada", now + 5s);
    EXPECT_FALSE(throttle.begin_attempt("192.0.2.1", "ada", now + 900s + 4s));
    now += 905s;
    // The owner elsewhere is untouched, and the right password from the guessing address clears its count.
    EXPECT_TRUE(throttle.begin_attempt("198.51.100.7", "ada", now));
    throttle.succeeded("198.51.100.7", "ada", now);
    now += 900s;
    ASSERT_TRUE(throttle.begin_attempt("192.0.2.1", "ada", now));
    throttle.succeeded("192.0.2.1", "ada", now);
    EXPECT_TRUE(throttle.begin_attempt("192.0.2.1", "ada", now));
}

TEST(Throttle, AnAddressSprayingNamesGetsTwentyThenOneEveryFiveMinutes) {
    LoginThrottle throttle;
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    for (int name = 0; name < 20; ++name) ASSERT_TRUE(throttle.begin_attempt("2001:db8::1", std::to_string(name), now));
    // Another address in the same /64 shares the bucket.
    auto refused = throttle.begin_attempt("2001:db8::2", "fresh", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 300s);
    EXPECT_TRUE(throttle.begin_attempt("2001:db8:0:1::1", "fresh", now));
    EXPECT_FALSE(throttle.begin_attempt("2001:db8::1", "x", now + 299s));
    EXPECT_TRUE(throttle.begin_attempt("2001:db8::1", "x", now + 300s));
    EXPECT_FALSE(throttle.begin_attempt("2001:db8::1", "y", now + 300s));
}

TEST(Throttle, AFullTableForgetsItsMildestEntriesNotTheGuessersAndNobodyWaitsForRoom) {
    LoginThrottle throttle({.max_entries = 64});
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    // A guessing loop against one name, throttled after its 6th wrong password, and an address that has
    // sprayed its whole bucket over many names.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(throttle.begin_attempt("192.0.2.1", "ada", now));
    for (int name = 0; name < 20; ++name) ASSERT_TRUE(throttle.begin_attempt("192.0.2.2", std::to_string(name), now));
    // Then, within the same second, many addresses with a typo each fill both tables several times over:
    // every one is let in.
    for (int i = 0; i < 500; ++i) {
        std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(throttle.begin_attempt(address, "user" + std::to_string(i), now)) << address;
    }
    // The guessers are still held back: their entries outweigh every single typo.
    EXPECT_FALSE(throttle.begin_attempt("192.0.2.1", "ada", now));
    EXPECT_FALSE(throttle.begin_attempt("192.0.2.2", "another", now));
    // A real user from an address of their own signs in at once, full table or not.
    ASSERT_TRUE(throttle.begin_attempt("198.51.100.7", "ada", now));
    throttle.succeeded("198.51.100.7", "ada", now);
}

TEST(Throttle, KeysSeparateAddressesAndNamesWithoutCollisions) {
    EXPECT_EQ(address_block("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(address_block("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(address_block("192.0.2.1"), "192.0.2.1");
    // "1.2.3.4" + "5x" and "1.2.3.45" + "x" must be two entries.
    LoginThrottle throttle({.free_failures = 1, .address_burst = 100});
    auto now = LoginThrottle::Clock::time_point{} + 1h;
    ASSERT_TRUE(throttle.begin_attempt("1.2.3.4", "5x", now));
    ASSERT_TRUE(throttle.begin_attempt("1.2.3.4", "5x", now));
    EXPECT_TRUE(throttle.begin_attempt("1.2.3.45", "x", now));
}

TEST(ConnectionCaps, TheNewestIdleConnectionMakesRoomAndBusyOnesNever) {
    ConnectionRegistry registry({.total = 3, .per_address = 2, .idle_after = 1s});
    std::vector<std::uint64_t> closed;
    auto now = ConnectionRegistry::Clock::time_point{} + 1h;
    auto admit = [&](const std::string& address) {
        auto slot = std::make_shared<std::uint64_t>(0);
        auto id = registry.admit(address, [&closed, slot] { closed.push_back(*slot); }, now);
        if (id) *slot = *id;
        return id;
    };
    auto a1 = admit("a"), a2 = admit("a");
    ASSERT_TRUE(a1 && a2);
    // Not idle for a second yet: no room can be made, the newcomer is refused.
    EXPECT_FALSE(admit("a"));
    now += 2s;
    registry.set_idle(*a2, false, now);  // a2 is reading a request
    auto a3 = admit("a");
    ASSERT_TRUE(a3);
    EXPECT_EQ(closed, std::vector<std::uint64_t>{*a1});
    auto b1 = admit("b");
    ASSERT_TRUE(b1);
    now += 2s;
    // The overall cap: the newest idle one anywhere goes (b1), not the older a3.
    ASSERT_TRUE(admit("c"));
    EXPECT_EQ(closed, (std::vector<std::uint64_t>{*a1, *b1}));
    registry.remove(*a1);
    registry.remove(*b1);
    EXPECT_EQ(registry.size(), 3u);
}

TEST(ConnectionCaps, CountAddressesInTheThrottlesBlocks) {
    // Per address means per block: an IPv6 subscriber holds a whole /64, and used to get a cap per address.
    ConnectionRegistry registry({.total = 100, .per_address = 2, .idle_after = 1s});
    auto now = ConnectionRegistry::Clock::time_point{} + 1h;
    const struct {
        const char* address;
        bool admitted;
    } steps[] = {
        {"2001:db8:1:2::1", true},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::3", false},  // a third address of the same /64
        {"2001:db8:1:3::1", true},   // the next /64 is someone else
        {"192.0.2.1", true},
        {"::ffff:192.0.2.1", true},  // the same IPv4 address, seen on a dual-stack listener
        {"192.0.2.1", false},
        {"192.0.2.2", true},
    };
    for (const auto& step : steps)
        EXPECT_EQ(registry.admit(step.address, [] {}, now).has_value(), step.admitted) << step.address;
}

}  // namespace
