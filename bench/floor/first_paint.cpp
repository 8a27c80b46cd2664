// Start-up timer for the shell benchmark: starts a program, watches the X display for its
// top-level window and prints the milliseconds from the start to the first frame in which the
// window's pixels are not all alike, then stops the program. Both the app and the floor are timed
// this same way, from outside, so neither needs a hook.
// The window is read only when the X server reports drawing on it (the DAMAGE extension): a timer
// that read it in a loop kept one of a two-CPU machine's cores busy while the programs it timed
// were starting.
// With --settled it watches on after the first frame and prints a second figure: the time of the
// last change to what the window shows, once nothing has changed for settle_ms (a text caret's
// blink, a change no wider than a caret, does not count). For the app that is its first usable
// screen: the start-up gate has answered and the sign-in screen stands.
//   brisvane-first-paint [--settled] <window-title> <program> [args...]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

constexpr double timeout_ms = 60000;
constexpr double settle_ms = 2000;
constexpr int caret_width = 3;

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/// The mapped top-level window titled `title`, if there is one yet.
std::optional<Window> find_window(Display* display, std::string_view title)
{
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            XWindowAttributes attributes{};
            if (title == name && XGetWindowAttributes(display, children[i], &attributes)
                && attributes.map_state == IsViewable) {
                found = children[i];
            }
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

/// What the window shows now, or nothing when it cannot be read.
struct Frame {
    XImage* image = nullptr;
    explicit Frame(XImage* image) : image(image) { }
    Frame(Frame&& other) noexcept : image(std::exchange(other.image, nullptr)) { }
    Frame& operator=(Frame&& other) noexcept
    {
        std::swap(image, other.image);
        return *this;
    }
    ~Frame()
    {
        if (image) XDestroyImage(image);
    }
};

Frame capture(Display* display, Window window)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return Frame{nullptr};
    return Frame{XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)};
}

/// Whether two frames differ by more than a caret: in columns further apart than caret_width.
bool differs_beyond_caret(XImage const* a, XImage const* b)
{
    if (a->width != b->width || a->height != b->height || a->bytes_per_line != b->bytes_per_line) return true;
    int const pixel_bytes = a->bits_per_pixel / 8;
    int left = a->width, right = -1;
    for (int y = 0; y < a->height; ++y) {
        char const* row_a = a->data + static_cast<long>(y) * a->bytes_per_line;
        char const* row_b = b->data + static_cast<long>(y) * b->bytes_per_line;
        if (std::memcmp(row_a, row_b, static_cast<std::size_t>(a->width) * pixel_bytes) == 0) continue;
        for (int x = 0; x < a->width; ++x) {
            if (std::memcmp(row_a + x * pixel_bytes, row_b + x * pixel_bytes, pixel_bytes) != 0) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (right - left >= caret_width) return true;
    }
    return false;
}

/// Whether the frame shows more than one colour.
bool has_content(XImage const* image)
{
    int const pixel_bytes = image->bits_per_pixel / 8;
    char const* first = image->data;
    bool varied = false;
    for (int y = 0; y < image->height && !varied; ++y) {
        char const* row = image->data + static_cast<long>(y) * image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
            if (std::memcmp(row + x * pixel_bytes, first, pixel_bytes) != 0) {
                varied = true;
                break;
            }
        }
    }
    return varied;
}

}  // namespace

int main(int argc, char** argv)
{
    bool const settled_too = argc > 1 && std::string_view{argv[1]} == "--settled";
    if (settled_too) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: brisvane-first-paint [--settled] <window-title> <program> [args...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "brisvane-first-paint: cannot open the display\n");
        return 1;
    }
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "brisvane-first-paint: the X server has no DAMAGE extension\n");
        return 1;
    }
    // The window may go away between finding it and reading it: such errors are not fatal here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

    double const start = now_ms();
    pid_t const child = fork();
    if (child < 0) {
        std::perror("brisvane-first-paint: fork");
        return 1;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        std::perror("brisvane-first-paint: exec");
        _exit(127);
    }

    auto ended = [&] {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != child) return false;
        std::fprintf(stderr, "brisvane-first-paint: %s ended before drawing anything\n", argv[2]);
        return true;
    };
    std::optional<double> painted;
    std::optional<Window> window;
    Frame last{nullptr};
    // Until the window is mapped: look for it every millisecond (a tree query, no pixels read).
    while (!window && now_ms() - start < timeout_ms) {
        if (ended()) return 1;
        window = find_window(display, argv[1]);
        if (!window) usleep(1000);
    }
    // Then read it each time the server reports drawing on it, and once at the start for what was
    // drawn before the report was asked for.
    Damage const damage = window ? XDamageCreate(display, *window, XDamageReportNonEmpty) : 0;
    // Whether drawing was reported before deadline_ms, counted from the start.
    auto damaged_before = [&](double deadline_ms) {
        for (;;) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == damage_event + XDamageNotify) {
                    XDamageSubtract(display, damage, None, None);
                    return true;
                }
            }
            double const left = deadline_ms - (now_ms() - start);
            if (left <= 0) return false;
            pollfd watched{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
            poll(&watched, 1, static_cast<int>(left) + 1);
            if (watched.revents & POLLIN) XEventsQueued(display, QueuedAfterReading);
        }
    };
    bool check = window.has_value();
    while (window && !painted && now_ms() - start < timeout_ms) {
        if (ended()) return 1;
        if (check) {
            Frame frame = capture(display, *window);
            if (frame.image && has_content(frame.image)) {
                painted = now_ms() - start;
                last = std::move(frame);
                break;
            }
        }
        // Woken at least every 100 ms to see whether the program is still there.
        check = damaged_before(std::min(timeout_ms, now_ms() - start + 100));
    }
    // After the first frame: the time of the last change, once the window has been still long enough.
    double settled = painted.value_or(0);
    while (settled_too && painted && now_ms() - start < timeout_ms && now_ms() - start - settled < settle_ms) {
        if (!damaged_before(settled + settle_ms)) continue;
        Frame frame = capture(display, *window);
        if (!frame.image) continue;
        double const at = now_ms() - start;
        if (differs_beyond_caret(last.image, frame.image)) {
            settled = at;
            last = std::move(frame);
        }
    }
    if (damage) XDamageDestroy(display, damage);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    if (!painted) {
        std::fprintf(stderr, "brisvane-first-paint: no drawn window \"%s\" within %.0f s\n", argv[1],
                     timeout_ms / 1000);
        return 1;
    }
    if (settled_too) {
        std::printf("%.1f %.1f\n", *painted, settled);
    } else {
        std::printf("%.1f\n", *painted);
    }
    return 0;
}
