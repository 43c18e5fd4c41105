#pragma once
// A real X window on a connection of its own, for the X11 tests: made by the window program
// (kalvo_test_window) for windows of another process, and inside a test for a window of the
// test's own process. It sets the title properties it is given (raw bytes, so a test can
// also give malformed text) and its _NET_WM_PID, asks to be the active window, and reports
// its events as lines:
//   focus                            when it gains the keyboard focus
//   press|release <keysym> <state>   for each key event, both in hex

#include <xcb/xcb.h>

#include <string>
#include <vector>

namespace kalvo::testing {

class XTestWindow {
public:
    XTestWindow(const char* net_wm_name, const char* wm_name, bool with_pid);
    ~XTestWindow();
    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    // 0 when the window could not be made.
    xcb_window_t id() const { return window_; }
    // Readable when events may be waiting.
    int fd() const { return xcb_get_file_descriptor(c_); }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }

    // The lines for the events that have arrived, oldest first.
    std::vector<std::string> take_event_lines();

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_get_keyboard_mapping_reply_t* mapping_ = nullptr;
};

} // namespace kalvo::testing
