// The bridge's lane: framing, and serving one end of the socket on a GLib main loop.
#include "shell/bridge_lane_linux.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <glib-unix.h>

namespace brisvane::shell {
namespace {

// Two 32-bit words, the payload length at offset 0 and the message number at offset 4.
constexpr std::size_t header_size = 8;

void put_u32(std::string& out, std::uint32_t value)
{
    // Low byte first whatever the host's byte order: 0x0102 goes out as 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t get_u32(char const* in)
{
    std::uint32_t value = 0;
    // Runs from the most significant byte down. Without the unsigned cast, a byte from 0x80 up
    // could sign-extend and overwrite the bits already gathered.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

}  // namespace

void LaneFrames::add(std::string_view bytes)
{
    m_buffer.append(bytes);
}

// Consumes bytes only when it returns a frame. After an error the same header is still in front,
// so calling again fails the same way and the stream cannot be resumed.
std::expected<std::optional<LaneFrames::Frame>, std::string> LaneFrames::next()
{
    std::size_t const available = m_buffer.size() - m_start;
    if (available < header_size) return std::nullopt;
    char const* header = m_buffer.data() + m_start;
    std::uint32_t const length = get_u32(header);
    // Checked before waiting for the payload, so an oversized length is refused from its header
    // alone instead of being buffered for.
    if (length > max_payload) {
        return std::unexpected("a frame of " + std::to_string(length) + " bytes, over the lane's limit");
    }
    if (available - header_size < length) return std::nullopt;
    Frame frame{get_u32(header + 4), m_buffer.substr(m_start + header_size, length)};
    m_start += header_size + length;
    // The frame holds its own copy, so its bytes may go. Erasing only when everything is read or
    // more than 1 MiB is used up spares moving the remainder after each small frame.
    if (m_start == m_buffer.size() || m_start > (1U << 20)) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    return frame;
}

void append_lane_frame(std::string& out, std::uint32_t number, std::string_view text)
{
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    put_u32(out, number);
    out.append(text);
}

std::string lane_frame(std::uint32_t number, std::string_view text)
{
    std::string frame;
    frame.reserve(header_size + text.size());
    append_lane_frame(frame, number, text);
    return frame;
}

struct Lane::Access {
    static gboolean readable(gint, GIOCondition, gpointer lane)
    {
        static_cast<Lane*>(lane)->read_ready();
        return G_SOURCE_CONTINUE;
    }
    static gboolean writable(gint, GIOCondition, gpointer lane)
    {
        static_cast<Lane*>(lane)->write_ready();
        return G_SOURCE_CONTINUE;
    }
};

namespace {

// The caller owns one reference and the context holds another. The callback gets a bare Lane
// pointer, so the source must be destroyed before the lane is; the destructor sees to that through
// close().
GSource* watch(int fd, GIOCondition condition, GUnixFDSourceFunc callback, Lane* lane)
{
    GSource* source = g_unix_fd_source_new(fd, condition);
    g_source_set_callback(source, G_SOURCE_FUNC(callback), lane, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    return source;
}

void unwatch(GSource*& source)
{
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

}  // namespace

std::shared_ptr<Lane> Lane::open(int fd, FrameHandler on_frame, CloseHandler on_close)
{
    std::shared_ptr<Lane> lane{new Lane(fd, std::move(on_frame), std::move(on_close))};
    // Watching starts only once a shared_ptr owns the lane, because read_ready() calls
    // shared_from_this().
    lane->m_reading = watch(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), Access::readable, lane.get());
    return lane;
}

Lane::Lane(int fd, FrameHandler on_frame, CloseHandler on_close)
        : m_fd(fd), m_on_frame(std::move(on_frame)), m_on_close(std::move(on_close))
{
    int const flags = fcntl(m_fd, F_GETFL);
    if (flags >= 0) fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(m_fd, F_SETFD, FD_CLOEXEC);
}

Lane::~Lane()
{
    close();
}

void Lane::close()
{
    // The sources go before the descriptor, so the main loop never polls a closed or reused
    // number. A second call finds nulls and -1 and does nothing harmful.
    unwatch(m_reading);
    unwatch(m_writing);
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    m_pending.clear();
    m_sent = 0;
}

void Lane::send(std::uint32_t number, std::string_view text)
{
    if (m_fd < 0 || m_broken) return;
    append_lane_frame(m_pending, number, text);
    // A live write watch means the socket was full; the frame then waits its turn behind the
    // queued bytes.
    if (!m_writing) write_pending();
}

void Lane::write_pending()
{
    while (m_sent < m_pending.size()) {
        // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE. If 60
        // of 100 bytes are taken, m_sent becomes 60 and the next pass offers 40.
        ssize_t const written = ::send(m_fd, m_pending.data() + m_sent, m_pending.size() - m_sent,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            m_sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_writing) m_writing = watch(m_fd, G_IO_OUT, Access::writable, this);
            return;
        } else {
            // The other end has gone; reading sees that and ends the lane from the main loop,
            // not from inside whatever is sending.
            m_broken = true;
            break;
        }
    }
    m_pending.clear();
    m_sent = 0;
    // A drained socket stays writable, so a watch left in place would wake the main loop
    // continually.
    unwatch(m_writing);
}

void Lane::write_ready()
{
    auto const keep = shared_from_this();
    write_pending();
}

void Lane::read_ready()
{
    // A handler may drop the last outside reference to the lane; this one keeps it alive until the
    // function returns.
    auto const keep = shared_from_this();
    char buffer[64 * 1024];
    bool ended = false;
    // A bounded number of reads per turn of the main loop, so that a peer that never stops
    // writing cannot hold it; the rest is read on the next turn.
    for (int reads = 0; reads < 16; ++reads) {
        ssize_t const got = ::read(m_fd, buffer, sizeof buffer);
        if (got > 0) {
            m_frames.add({buffer, static_cast<std::size_t>(got)});
            // A short read suggests the socket is drained; if more comes, the watch fires again.
            if (static_cast<std::size_t>(got) < sizeof buffer) break;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            ended = true;
            break;
        }
    }
    // Frames that arrived whole before the end are still delivered.
    while (m_fd >= 0) {
        auto frame = m_frames.next();
        if (!frame) {
            g_warning("the bridge's lane is closed: %s", frame.error().c_str());
            fail();
            return;
        }
        if (!*frame) break;
        // The handler may close the lane, which is why the loop tests m_fd before each frame.
        m_on_frame(*this, (*frame)->number, std::move((*frame)->text));
    }
    if (ended) fail();
}

void Lane::fail()
{
    // Keeps the close handler from being told twice, or after close(). Closing first means the
    // handler sees is_open() as false.
    if (m_fd < 0) return;
    close();
    if (m_on_close) m_on_close(*this);
}

}  // namespace brisvane::shell
