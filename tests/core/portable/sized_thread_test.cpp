// A sized thread runs its work on a stack of the size asked for, and returns once the work has ended.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/sized_thread.hpp"

namespace brisvane {
namespace {

constexpr std::size_t frame_bytes = 64 * 1024;

/// Uses `frames` stack frames of 64 KiB each, writing every page of each, and returns a checksum.
[[gnu::noinline]] unsigned deep_stack(int frames)
{
    unsigned char volatile frame[frame_bytes];
    for (std::size_t i = 0; i < frame_bytes; i += 4096)
        frame[i] = static_cast<unsigned char>(frames);
    unsigned const below = frames > 1 ? deep_stack(frames - 1) : 0;
    return below + frame[0];
}

TEST(SizedThread, RunsTheWorkOnAStackOfTheSizeAskedFor)
{
    // 6 MiB of frames: five times the 1 MiB a Windows thread gets by default, well within the 8 MiB
    // the app's context thread asks for.
    constexpr int frames = 96;
    unsigned sum = 0;
    std::thread::id worker;
    auto const ran = run_on_sized_thread(8 * 1024 * 1024, [&] {
        worker = std::this_thread::get_id();
        sum = deep_stack(frames);
    });
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(sum, unsigned(frames * (frames + 1) / 2));  // the work had ended when the call returned
    EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace brisvane
