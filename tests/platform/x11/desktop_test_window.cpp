// A window for the X11 tests. It sets the title properties it is given (raw bytes, so a
// test can also give malformed text), its _NET_WM_PID, asks to be the active window, and
// prints one line per event on standard output:
//   window <id>                  once it is mapped
//   focus                        when it gains the keyboard focus
//   press|release <keysym> <state>   for each key event, both in hex
// It runs until it is killed or its standard input ends.
//
// Usage: kalvo_test_window [--net-wm-name BYTES] [--wm-name BYTES] [--no-pid]

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

void set_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint8_t format,
                  std::uint32_t length, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, type, format, length, data);
}

} // namespace

int main(int argc, char** argv) {
    const char* net_wm_name = nullptr;
    const char* wm_name = nullptr;
    bool with_pid = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--net-wm-name") == 0 && i + 1 < argc) {
            net_wm_name = argv[++i];
        } else if (std::strcmp(argv[i], "--wm-name") == 0 && i + 1 < argc) {
            wm_name = argv[++i];
        } else if (std::strcmp(argv[i], "--no-pid") == 0) {
            with_pid = false;
        } else {
            std::fprintf(stderr, "kalvo_test_window: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) return 1;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                             XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    if (net_wm_name != nullptr)
        set_property(c, window, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), 8,
                     static_cast<std::uint32_t>(std::strlen(net_wm_name)), net_wm_name);
    if (wm_name != nullptr)
        set_property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(std::strlen(wm_name)),
                     wm_name);
    if (with_pid) {
        const auto pid = static_cast<std::uint32_t>(getpid());
        set_property(c, window, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    // Accept the focus when the window manager offers it.
    const std::uint32_t hints[9] = {1, 1};  // flags = InputHint, input = true
    set_property(c, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    xcb_map_window(c, window);

    // Ask the window manager to activate it, as a pager would.
    xcb_client_message_event_t activate{};
    activate.response_type = XCB_CLIENT_MESSAGE;
    activate.format = 32;
    activate.window = window;
    activate.type = intern(c, "_NET_ACTIVE_WINDOW");
    activate.data.data32[0] = 2;
    activate.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&activate));
    xcb_flush(c);
    std::printf("window %u\n", window);
    std::fflush(stdout);

    auto* mapping = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    if (mapping == nullptr) return 1;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);

    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                const xcb_keysym_t sym = syms[(key->detail - setup->min_keycode) * mapping->keysyms_per_keycode];
                std::printf("%s %x %x\n", type == XCB_KEY_PRESS ? "press" : "release", sym, key->state);
            } else if (type == XCB_FOCUS_IN) {
                std::printf("focus\n");
            }
            std::fflush(stdout);
            std::free(event);
        }
        if (xcb_connection_has_error(c) != 0) return 1;
        if (::poll(fds, 2, -1) < 0) return 1;
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
        }
    }
}
