// The bridge's lane: a socket between the app's process and the bridge's module in the web
// process, over which the relay's messages and their replies travel once the module has been
// given one, instead of as WebKit user messages. Both ends serve it on the thread that runs
// their page's main loop, so no IPC thread of WebKit's has to hand each message on.
//
// A frame is a 4-byte little-endian payload length, a 4-byte little-endian message number, and
// the payload. The module numbers its messages; the shell's reply to one carries its number.
// Used by the shell and by the module, so it needs nothing but GLib.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

namespace brisvane::shell {

/// Cuts a byte stream into frames, wherever reads happen to split or join them.
class LaneFrames {
public:
    /// The longest payload a frame may carry; a longer one means the other end does not speak
    /// the lane's protocol.
    static constexpr std::uint32_t max_payload = 64U << 20;

    struct Frame {
        std::uint32_t number;
        std::string text;
    };

    void add(std::string_view bytes);
    /// The next complete frame, nothing while none is complete, or why the stream is broken.
    [[nodiscard]] std::expected<std::optional<Frame>, std::string> next();

private:
    std::string m_buffer;
    std::size_t m_start = 0;  ///< where the first unread frame begins in m_buffer
};

/// The bytes of one frame, added to `out` or on their own.
void append_lane_frame(std::string& out, std::uint32_t number, std::string_view text);
[[nodiscard]] std::string lane_frame(std::uint32_t number, std::string_view text);

/// One end of a lane on the calling thread's default main context: reads frames as they come,
/// writes frames as the socket takes them. Not thread-safe: that thread only.
class Lane : public std::enable_shared_from_this<Lane> {
public:
    using FrameHandler = std::function<void(Lane& lane, std::uint32_t number, std::string text)>;
    /// Told once when the other end has gone, or the stream broke; not after close().
    using CloseHandler = std::function<void(Lane& lane)>;

    /// Takes the connected stream socket `fd` and starts reading it.
    [[nodiscard]] static std::shared_ptr<Lane> open(int fd, FrameHandler on_frame, CloseHandler on_close);
    ~Lane();
    Lane(Lane const&) = delete;
    Lane& operator=(Lane const&) = delete;

    /// Queues a frame; what the socket does not take now goes when it can. Nothing once closed.
    void send(std::uint32_t number, std::string_view text);
    /// Stops reading and writing and closes the socket; the close handler is not told.
    void close();
    [[nodiscard]] bool is_open() const { return m_fd >= 0; }

    struct Access;  // the main loop's callbacks

private:
    Lane(int fd, FrameHandler on_frame, CloseHandler on_close);
    void read_ready();
    void write_ready();
    void write_pending();
    void fail();

    int m_fd;
    FrameHandler m_on_frame;
    CloseHandler m_on_close;
    GSource* m_reading = nullptr;
    GSource* m_writing = nullptr;
    LaneFrames m_frames;
    std::string m_pending;  ///< bytes queued for the socket, from m_sent on
    std::size_t m_sent = 0;
    bool m_broken = false;  ///< a write failed: the read side will see the end
};

}  // namespace brisvane::shell
