// key_paint: how long a typed key takes to show on screen. Types a line into the focused text
// field of a window through XTest, one key at a time at a typist's pace, and for each key
// measures the time from the key press to the first change of the field's pixels on the X
// server. Prints one line per key and then the median and the worst.
//
//   key_paint WINDOW X Y WIDTH HEIGHT TEXT [INTERVAL_MS]
//
// WINDOW is an X window id (as xdotool prints it); X Y WIDTH HEIGHT the field's region inside
// it, as it shows on the screen. A key whose field does not change within 3 s counts as 3000 ms. The caret must not blink
// (GTK's gtk-cursor-blink=false), or its blinking would be taken for the key's paint.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double TIMEOUT_MS = 3000;

std::vector<char> grab(Display* display, Window window, int x, int y, unsigned w, unsigned h) {
    XImage* image = XGetImage(display, window, x, y, w, h, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<char> pixels(image->data, image->data + static_cast<std::size_t>(image->bytes_per_line) * h);
    XDestroyImage(image);
    return pixels;
}

void send_key(Display* display, char c) {
    const std::string name(1, c);
    KeySym sym = XStringToKeysym(name.c_str());
    if (c == '.') sym = XK_period;
    if (c == '/') sym = XK_slash;
    if (c == '-') sym = XK_minus;
    if (c == ' ') sym = XK_space;
    const KeyCode code = XKeysymToKeycode(display, sym);
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XFlush(display);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: key_paint WINDOW X Y WIDTH HEIGHT TEXT [INTERVAL_MS]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "key_paint: no display\n");
        return 1;
    }
    const Window target = std::strtoul(argv[1], nullptr, 0);
    // Read from the root window: with GL compositing the window's own pixels are not those
    // on screen.
    const Window window = DefaultRootWindow(display);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, target, window, std::atoi(argv[2]), std::atoi(argv[3]), &x, &y, &child);
    const unsigned w = std::strtoul(argv[4], nullptr, 10), h = std::strtoul(argv[5], nullptr, 10);
    const std::string text = argv[6];
    const int interval_ms = argc > 7 ? std::atoi(argv[7]) : 60;

    std::vector<double> times;
    for (char c : text) {
        const std::vector<char> before = grab(display, window, x, y, w, h);
        const auto pressed = Clock::now();
        send_key(display, c);
        double took = TIMEOUT_MS;
        for (;;) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
            if (ms >= TIMEOUT_MS) break;
            if (grab(display, window, x, y, w, h) != before) {
                took = ms;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        times.push_back(took);
        std::printf("  '%c' %7.1f ms\n", c, took);
        std::this_thread::sleep_until(pressed + std::chrono::milliseconds(interval_ms));
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("keys %zu  median %.1f ms  worst %.1f ms\n", n, median, sorted.back());
    XCloseDisplay(display);
    return 0;
}
