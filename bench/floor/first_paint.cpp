// Start-up timer for the shell benchmark: starts a program, watches the X display for its
// top-level window and prints the milliseconds from the start to the first frame in which the
// window's pixels are not all alike, then stops the program. Both the app and the floor are timed
// this same way, from outside, so neither needs a hook.
//   brisvane-first-paint <window-title> <program> [args...]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr double timeout_ms = 60000;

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

/// Whether the window shows more than one colour.
bool has_content(Display* display, Window window)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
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
    XDestroyImage(image);
    return varied;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: brisvane-first-paint <window-title> <program> [args...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "brisvane-first-paint: cannot open the display\n");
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

    std::optional<double> painted;
    std::optional<Window> window;
    while (now_ms() - start < timeout_ms) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "brisvane-first-paint: %s ended before drawing anything\n", argv[2]);
            return 1;
        }
        if (!window) window = find_window(display, argv[1]);
        if (window && has_content(display, *window)) {
            painted = now_ms() - start;
            break;
        }
        usleep(1000);
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    if (!painted) {
        std::fprintf(stderr, "brisvane-first-paint: no drawn window \"%s\" within %.0f s\n", argv[1],
                     timeout_ms / 1000);
        return 1;
    }
    std::printf("%.1f\n", *painted);
    return 0;
}
