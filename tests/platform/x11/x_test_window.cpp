/*
 * Opens its own XCB connection, creates a 320×200 window on the first screen, sets whichever title
 * properties it is given along with an optional PID and an input hint, maps the window and asks
 * the window manager to activate it. The constructor fetches the keyboard mapping once, and
 * take_event_lines later uses it to turn keycodes into keysyms. If the connection or the mapping
 * fails, the constructor returns early: window_ stays 0 and mapping_ stays null, so
 * take_event_lines gives nothing. The destructor frees the mapping and disconnects either way.
 */
#include "platform/x11/x_test_window.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kalvo::testing {

namespace {

// Blocks for a round trip. Passing 0 for only_if_exists makes the server create the atom when it
// is missing, and a failed request gives XCB_ATOM_NONE. The reply is malloc'd by XCB, and freeing
// a null reply does nothing.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Replaces any earlier value. The length counts items of `format` bits, not bytes: a title of n
// bytes is n items of 8 bits, and the PID is 1 item of 32 bits. The request is only queued until
// the flush at the end of the constructor.
void set_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint8_t format,
                  std::uint32_t length, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, type, format, length, data);
}

} // namespace

XTestWindow::XTestWindow(const char* net_wm_name, const char* wm_name, bool with_pid) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    // Asks for the keysyms of every keycode from min to max. For example, 8..255 gives 248 rows.
    // The object owns the reply until the destructor.
    mapping_ = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    if (mapping_ == nullptr) return;

    const xcb_window_t window = xcb_generate_id(c_);
    // Values must follow the order of their mask bits, so the background pixel comes before the
    // event mask. The mask selects exactly the key and focus events that take_event_lines reports.
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                             XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    // strlen sends the bytes without a terminating NUL, and no encoding check is made.
    if (net_wm_name != nullptr)
        set_property(c_, window, intern(c_, "_NET_WM_NAME"), intern(c_, "UTF8_STRING"), 8,
                     static_cast<std::uint32_t>(std::strlen(net_wm_name)), net_wm_name);
    if (wm_name != nullptr)
        set_property(c_, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(std::strlen(wm_name)),
                     wm_name);
    if (with_pid) {
        // Held in a 32-bit variable because format 32 reads four bytes per item.
        const auto pid = static_cast<std::uint32_t>(getpid());
        set_property(c_, window, intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    // Accept the focus when the window manager offers it.
    const std::uint32_t hints[9] = {1, 1};  // flags = InputHint, input = true
    set_property(c_, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    xcb_map_window(c_, window);

    // Ask the window manager to activate it, as a pager would.
    xcb_client_message_event_t activate{};
    activate.response_type = XCB_CLIENT_MESSAGE;
    activate.format = 32;
    activate.window = window;
    activate.type = intern(c_, "_NET_ACTIVE_WINDOW");
    activate.data.data32[0] = 2;
    activate.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root with the substructure masks so that the window manager, which listens
    // there, receives it instead of the window itself.
    xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&activate));
    // Without this flush, the queued create, property, map and activate requests might not reach
    // the server.
    xcb_flush(c_);
    window_ = window;
}

XTestWindow::~XTestWindow() {
    std::free(mapping_);
    xcb_disconnect(c_);
}

std::vector<std::string> XTestWindow::take_event_lines() {
    std::vector<std::string> lines;
    if (mapping_ == nullptr) return lines;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping_);
    // Does not block: it drains only the events already available and stops at the first null.
    // Callers wait on fd() first.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        // The high bit marks events delivered through SendEvent, so masking it lets synthetic
        // events count like real ones.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
            // The keysym table is flat, with keysyms_per_keycode entries per keycode, and column 0
            // is taken. For example, keycode 38 with min 8 and 4 per keycode reads index 120.
            const xcb_keysym_t sym = syms[(key->detail - setup->min_keycode) * mapping_->keysyms_per_keycode];
            char line[64];
            // Both values are printed in hex without a prefix; keysym 0x61 with state 0x1 gives
            // "press 61 1".
            std::snprintf(line, sizeof line, "%s %x %x", type == XCB_KEY_PRESS ? "press" : "release", sym,
                          key->state);
            lines.emplace_back(line);
        } else if (type == XCB_FOCUS_IN) {
            lines.emplace_back("focus");
        }
        // XCB mallocs each polled event, so each one is freed here whatever its type.
        std::free(event);
    }
    return lines;
}

} // namespace kalvo::testing
