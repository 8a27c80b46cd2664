// The bridge's lane: frames cut whole from a stream however its reads split it, a broken stream
// told apart, and both ends of a real socket served on a main loop: frames larger than the
// socket's buffer whole and in order both ways, the other end's going told once and after the
// frames it sent, and a lane closed from inside its own handlers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge_lane_linux.hpp"

namespace brisvane::shell {
namespace {

using Frames = std::vector<std::pair<std::uint32_t, std::string>>;

/// Everything complete in `frames` so far; fails the test if the stream is broken.
Frames take_all(LaneFrames& frames)
{
    Frames taken;
    for (;;) {
        auto frame = frames.next();
        EXPECT_TRUE(frame.has_value()) << frame.error();
        if (!frame || !*frame) return taken;
        taken.emplace_back((*frame)->number, std::move((*frame)->text));
    }
}

TEST(LaneFrames, FramesComeWholeAndInOrderWhereverTheStreamIsCut)
{
    Frames const sent{{1, R"({"x":1})"},
                      {2, ""},
                      {0xFFFFFFFFU, std::string{"a\0b\xff", 4}},
                      {7, std::string(70000, 'y')}};
    std::string stream;
    for (auto const& [number, text] : sent)
        stream += lane_frame(number, text);
    for (std::size_t const piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{9}, std::size_t{4096}, stream.size()}) {
        LaneFrames frames;
        Frames got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            frames.add(std::string_view{stream}.substr(at, piece));
            for (auto& frame : take_all(frames))
                got.push_back(std::move(frame));
        }
        EXPECT_EQ(got, sent) << "read in pieces of " << piece;
    }
}

TEST(LaneFrames, ALengthOverTheLimitBreaksTheStreamAndOneAtItWaits)
{
    auto header = [](std::uint32_t length) {
        std::string bytes = lane_frame(5, "");
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        return bytes;
    };
    LaneFrames over;
    over.add(header(LaneFrames::max_payload + 1));
    EXPECT_FALSE(over.next().has_value());

    LaneFrames at_limit;
    at_limit.add(header(LaneFrames::max_payload));
    auto const waiting = at_limit.next();
    ASSERT_TRUE(waiting.has_value());
    EXPECT_FALSE(waiting->has_value());
}

/// A main context of the test's own, and a socket pair, for one test.
class LaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_main_context_push_thread_default(m_context);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    }
    void TearDown() override
    {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    /// Runs the main context until `done` holds, for at most 20 s.
    template <class Done>
    bool pump(Done done)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(m_context, FALSE);
        }
        return true;
    }

    /// A few turns of the main context, for what should not happen to have its chance.
    void spin()
    {
        for (int i = 0; i < 10; ++i)
            g_main_context_iteration(m_context, FALSE);
    }

    int ends[2] = {-1, -1};

private:
    GMainContext* m_context = g_main_context_new();
};

TEST_F(LaneTest, FramesLargerThanTheSocketsBufferCrossBothWaysWholeAndInOrder)
{
    Frames at_a, at_b;
    auto recorder = [](Frames& into) {
        return [&into](Lane&, std::uint32_t number, std::string text) { into.emplace_back(number, std::move(text)); };
    };
    auto unexpected_end = [](Lane&) { ADD_FAILURE() << "a lane ended"; };
    auto a = Lane::open(ends[0], recorder(at_a), unexpected_end);
    auto b = Lane::open(ends[1], recorder(at_b), unexpected_end);
    Frames to_b, to_a;
    for (std::uint32_t number = 1; number <= 3; ++number) {
        to_b.emplace_back(number, std::string(4 << 20, static_cast<char>('a' + number)));
        to_a.emplace_back(number, "answer " + std::to_string(number));
        a->send(number, to_b.back().second);
        b->send(number, to_a.back().second);
    }
    ASSERT_TRUE(pump([&] { return at_b.size() == 3 && at_a.size() == 3; }));
    EXPECT_EQ(at_b, to_b);
    EXPECT_EQ(at_a, to_a);
}

TEST_F(LaneTest, TheOtherEndGoingIsToldOnceAfterTheFramesItSent)
{
    Frames got;
    int ends_told = 0;
    auto lane = Lane::open(
        ends[0], [&](Lane&, std::uint32_t number, std::string text) { got.emplace_back(number, std::move(text)); },
        [&](Lane&) { ++ends_told; });
    std::string const last = lane_frame(4, "last words") + lane_frame(5, "and more");
    ASSERT_EQ(write(ends[1], last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(ends[1]);
    ASSERT_TRUE(pump([&] { return ends_told > 0; }));
    EXPECT_EQ(got, (Frames{{4, "last words"}, {5, "and more"}}));
    EXPECT_FALSE(lane->is_open());
    lane->send(6, "into the void");  // nothing happens
    spin();
    EXPECT_EQ(ends_told, 1);
}

TEST_F(LaneTest, ABrokenStreamEndsTheLaneAndItsOwnerMayDropItThen)
{
    std::shared_ptr<Lane> lane;
    bool ended = false;
    lane = Lane::open(
        ends[0], [](Lane&, std::uint32_t, std::string) { ADD_FAILURE() << "a frame from a broken stream"; },
        [&](Lane&) {
            ended = true;
            lane.reset();  // the owner lets go from inside the handler
        });
    std::string garbage(8, '\xff');  // a length far over the limit
    ASSERT_EQ(write(ends[1], garbage.data(), garbage.size()), 8);
    ASSERT_TRUE(pump([&] { return ended; }));
    EXPECT_EQ(lane, nullptr);
    close(ends[1]);
}

TEST_F(LaneTest, AHandlerThatClosesItsLaneGetsNoFurtherFrames)
{
    std::shared_ptr<Lane> lane;
    Frames got;
    lane = Lane::open(
        ends[0],
        [&](Lane& self, std::uint32_t number, std::string text) {
            got.emplace_back(number, std::move(text));
            self.close();
            lane.reset();
        },
        [](Lane&) { ADD_FAILURE() << "a closed lane told of its end"; });
    std::string const two = lane_frame(1, "one") + lane_frame(2, "two");
    ASSERT_EQ(write(ends[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    spin();
    EXPECT_EQ(got, (Frames{{1, "one"}}));
    close(ends[1]);
}

}  // namespace
}  // namespace brisvane::shell
