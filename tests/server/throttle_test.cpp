// The sign-in throttle and the connection caps on a clock of the test's own, where hours pass at once.
#include "security/login_throttle.hpp"
#include "transport/address_block.hpp"
#include "transport/connection_registry.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

using namespace practice;
using namespace std::chrono_literals;

namespace {

TEST(Throttle, GuessesFromOneAddressWaitTwiceAsLongEachTimeUpToACap)
{
    LoginThrottle throttle;
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    for (int free = 0; free < 6; ++free)
        ASSERT_TRUE(throttle.begin_attempt("192.0.2.1", "ada", now));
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

TEST(Throttle, AnAddressSprayingNamesGetsThirtyTwoNamesAndSixtyFourGuessesThenOneEveryFiveMinutes)
{
    LoginThrottle throttle;
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    for (int name = 0; name < 32; ++name)
        ASSERT_TRUE(throttle.begin_attempt("2001:db8::1", std::to_string(name), now));
    // A 33rd name is refused, also from another address in the same /64, and costs no check.
    auto refused = throttle.begin_attempt("2001:db8::2", "fresh", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 300s);
    EXPECT_TRUE(throttle.begin_attempt("2001:db8:0:1::1", "fresh", now));
    // Names already tried get a second guess each, up to 64 wrong passwords in all; then nothing.
    for (int name = 0; name < 32; ++name)
        ASSERT_TRUE(throttle.begin_attempt("2001:db8::1", std::to_string(name), now)) << name;
    EXPECT_FALSE(throttle.begin_attempt("2001:db8::1", "0", now));
    EXPECT_FALSE(throttle.begin_attempt("2001:db8::1", "x", now + 299s));
    EXPECT_TRUE(throttle.begin_attempt("2001:db8::1", "x", now + 300s));
    EXPECT_FALSE(throttle.begin_attempt("2001:db8::1", "y", now + 300s));
}

TEST(Throttle, AClassBehindOneAddressGetsInWhileSprayersAndGuessersThereAreStillHeldBack)
{
    LoginThrottle throttle;
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    const std::string school = "203.0.113.9";
    auto student = [](int i) { return "student" + std::to_string(i); };
    // Thirty students start together, and every one mistypes twice before anyone types the right password.
    for (int typo = 0; typo < 2; ++typo) {
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(throttle.begin_attempt(school, student(i), now)) << typo << " " << i;
            throttle.failed(school, student(i), now);
            now += 1s;
        }
    }
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(throttle.begin_attempt(school, student(i), now)) << i;
        throttle.succeeded(school, student(i), now);
    }

    // Their typos were taken back: someone there spraying other accounts is refused, unchecked, after 32.
    int sprayed = 0;
    for (int i = 0; i < 100; ++i) {
        if (!throttle.begin_attempt(school, "victim" + std::to_string(i), now)) continue;
        throttle.failed(school, "victim" + std::to_string(i), now);
        ++sprayed;
    }
    EXPECT_EQ(sprayed, 32);
    // The students still get in past the sprayer's full bucket, mistyping or not.
    EXPECT_TRUE(throttle.begin_attempt(school, student(7), now));
    throttle.failed(school, student(7), now);
    ASSERT_TRUE(throttle.begin_attempt(school, student(7), now));
    throttle.succeeded(school, student(7), now);

    // And one student's name, guessed at from the school, still meets the pair's waits: 18 checks in the
    // first hour, 4 an hour after that.
    int checks = 0;
    auto start = now;
    for (; now < start + 2h; now += 1s) {
        if (now == start + 1h) {
            EXPECT_EQ(checks, 18);
            checks = 0;
        }
        if (!throttle.begin_attempt(school, student(3), now)) continue;
        throttle.failed(school, student(3), now);
        ++checks;
    }
    EXPECT_EQ(checks, 4);
}

TEST(Throttle, AFullTableForgetsItsMildestEntriesNotTheGuessersAndNobodyWaitsForRoom)
{
    LoginThrottle throttle({.max_entries = 64});
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    // A guessing loop against one name, throttled after its 6th wrong password, and an address that has
    // sprayed its whole bucket over many names.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(throttle.begin_attempt("192.0.2.1", "ada", now));
    for (int name = 0; name < 32; ++name)
        ASSERT_TRUE(throttle.begin_attempt("192.0.2.2", std::to_string(name), now));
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

TEST(Throttle, KeysSeparateAddressesAndNamesWithoutCollisions)
{
    EXPECT_EQ(address_block("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(address_block("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(address_block("192.0.2.1"), "192.0.2.1");
    // "1.2.3.4" + "5x" and "1.2.3.45" + "x" must be two entries.
    LoginThrottle throttle({.free_failures = 1, .address_names = 100, .address_failures = 100});
    auto now = LoginThrottle::Clock::time_point{} + 1h;
    ASSERT_TRUE(throttle.begin_attempt("1.2.3.4", "5x", now));
    ASSERT_TRUE(throttle.begin_attempt("1.2.3.4", "5x", now));
    EXPECT_TRUE(throttle.begin_attempt("1.2.3.45", "x", now));
}

// Heap in use, small blocks and mapped ones.
std::size_t heap_bytes()
{
    auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(Throttle, MemoryIsBoundedInBytesWhateverTheNames)
{
    LoginThrottle throttle;
    auto now = LoginThrottle::Clock::time_point{} + 1000h;
    auto address = [](int i) {
        return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    };
    // 600 wrong sign-ins with 60 000-byte names, each from an address of its own.
    auto before = heap_bytes();
    for (int i = 0; i < 600; ++i) {
        std::string name(60'000, static_cast<char>('a' + i % 26));
        name += std::to_string(i);
        ASSERT_TRUE(throttle.begin_attempt(address(i), name, now));
        throttle.failed(address(i), name, now);
    }
    EXPECT_LT(heap_bytes() - before, 1u << 20);
    // Both tables filled past their bound with the longest names an account can have (64 code points of
    // four bytes): the whole throttle stays within 16 MiB.
    std::string longest;
    for (int c = 0; c < 63; ++c)
        longest += "\xF0\x9F\x98\x80";
    for (int i = 600; i < 80'000; ++i)
        ASSERT_TRUE(throttle.begin_attempt(address(i), longest + std::to_string(i % 10), now));
    auto used = heap_bytes() - before;
    std::printf("throttle heap at its bound: %zu KiB\n", used / 1024);
    EXPECT_LT(used, 16u << 20);
}

TEST(ConnectionCaps, TheNewestIdleConnectionMakesRoomAndBusyOnesNever)
{
    ConnectionRegistry registry({.total = 3, .per_address = 2, .idle_after = 1s});
    std::vector<std::uint64_t> closed;
    auto now = ConnectionRegistry::Clock::time_point{} + 1h;
    auto admit = [&](std::string const& address) {
        auto slot = std::make_shared<std::uint64_t>(0);
        auto id = registry.admit(
            address, [&closed, slot] { closed.push_back(*slot); }, now);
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

TEST(ConnectionCaps, CountAddressesInTheThrottlesBlocks)
{
    // Per address means per block: an IPv6 subscriber holds a whole /64, and used to get a cap per address.
    ConnectionRegistry registry({.total = 100, .per_address = 2, .idle_after = 1s});
    auto now = ConnectionRegistry::Clock::time_point{} + 1h;
    const struct {
        char const* address;
        bool admitted;
    } steps[] = {
        {"2001:db8:1:2::1", true},  {"2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::3", false},  // a third address of the same /64
        {"2001:db8:1:3::1", true},  // the next /64 is someone else
        {"192.0.2.1", true},        {"::ffff:192.0.2.1", true},  // the same IPv4 address, seen on a dual-stack listener
        {"192.0.2.1", false},       {"192.0.2.2", true},
    };
    for (auto const& step : steps)
        EXPECT_EQ(registry
                      .admit(
                          step.address, [] {}, now)
                      .has_value(),
                  step.admitted)
            << step.address;
}

}  // namespace
