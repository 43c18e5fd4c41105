// The foreground window and Ctrl+W on an X11 desktop with an EWMH window manager.
//
// Talks to the server through XCB rather than Xlib: XCB reports an X error with the
// request that caused it and never ends the process, so no process-wide error handler
// (which the shell's toolkit also relies on) is touched, and a lost connection only
// makes every later query come back empty. Every reply is awaited with a time limit.

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf.hpp"
#include "platform/desktop.hpp"
#include "platform/x11/desktop_x11.hpp"

namespace kalvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for one reply; the enforcement thread must never hang on the server.
constexpr std::chrono::milliseconds REPLY_TIMEOUT{2000};

// As the title buffer of the Windows layer: at most 511 UTF-16 units of title.
constexpr std::size_t TITLE_MAX_UNITS = 511;
// 511 units take at most 3 bytes each in UTF-8; read a little more than that.
constexpr std::uint32_t TITLE_READ_LONGS = 512;

// Far more windows than a desktop shows.
constexpr std::uint32_t CLIENT_LIST_MAX_LONGS = 65536;

constexpr std::uint32_t KEYSYM_CONTROL_L = 0xffe3;
constexpr std::uint32_t KEYSYM_W = 0x0077;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Drops what the server sends unasked: we select no events, so this is only the
// errors of requests that have no reply (fake input, grabs).
void drain_events(xcb_connection_t* c) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
}

// The reply to `sequence`, or nothing on an X error, a broken connection or a timeout.
template <typename T>
Reply<T> wait_reply(xcb_connection_t* c, unsigned int sequence) {
    const auto deadline = Clock::now() + REPLY_TIMEOUT;
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
            std::free(error);
            return Reply<T>(static_cast<T*>(reply));
        }
        if (xcb_connection_has_error(c) != 0) return nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            xcb_discard_reply(c, sequence);
            return nullptr;
        }
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
        // Reading events also moves waiting replies from the socket into XCB's queue.
        drain_events(c);
    }
}

struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
    bool truncated = false;
};

// Nothing when the window is gone or the property is not set.
std::optional<Property> get_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                     std::uint32_t max_longs) {
    const auto cookie = xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, max_longs);
    const auto reply = wait_reply<xcb_get_property_reply_t>(c, cookie.sequence);
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    Property property;
    property.type = reply->type;
    property.format = reply->format;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    if (length > 0) property.bytes.assign(data, static_cast<std::size_t>(length));
    property.truncated = reply->bytes_after != 0;
    return property;
}

std::optional<std::uint32_t> get_cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                          xcb_atom_t type) {
    const auto property = get_property(c, window, name, 1);
    if (!property || property->type != type || property->format != 32 || property->bytes.size() < 4)
        return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, property->bytes.data(), sizeof value);
    return value;
}

// A read that stopped inside a character loses that character's first bytes.
void drop_cut_character(std::string& bytes) {
    std::size_t lead = bytes.size();
    for (int back = 0; back < 4 && lead > 0; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[--lead]);
        if ((byte & 0xC0) != 0x80) {
            const std::size_t needed = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            if (lead + needed > bytes.size()) bytes.resize(lead);
            return;
        }
    }
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() * 2);
    for (const char ch : latin1) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

bool is_plain_ascii(std::string_view text) {
    for (const char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\x1b') return false;
    return true;
}

// The first 511 UTF-16 units of a UTF-8 title, never half a surrogate pair.
std::string cut_title(const std::string& utf8) {
    std::u16string units = utf8_to_utf16(utf8);
    if (units.size() <= TITLE_MAX_UNITS) return utf8;
    units.resize(TITLE_MAX_UNITS);
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    return utf16_to_utf8_strict(units).value_or(std::string());
}

// The file name of the process image behind `pid`; empty when it cannot be read.
std::string process_file_name(std::uint32_t pid) {
    if (pid == 0) return {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string path(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(length));
    // The kernel marks an image replaced on disk (a browser updated while it runs).
    constexpr std::string_view replaced = " (deleted)";
    if (path.ends_with(replaced)) path.resize(path.size() - replaced.size());
    std::string name = path.substr(path.rfind('/') + 1);
    return is_valid_utf8(name) ? name : std::string();
}

class X11Desktop final : public Desktop {
public:
    explicit X11Desktop(xcb_connection_t* c) : c_(c), root_(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root) {}
    ~X11Desktop() override { xcb_disconnect(c_); }
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool intern_atoms() {
        net_active_window_ = intern("_NET_ACTIVE_WINDOW");
        net_client_list_ = intern("_NET_CLIENT_LIST");
        net_wm_name_ = intern("_NET_WM_NAME");
        net_wm_pid_ = intern("_NET_WM_PID");
        utf8_string_ = intern("UTF8_STRING");
        compound_text_ = intern("COMPOUND_TEXT");
        if (!(net_active_window_ && net_wm_name_ && net_wm_pid_ && utf8_string_ && compound_text_)) return false;
        // XCB asks for the extension at its first use, waiting without a time limit; ask
        // with one first, so that its own question comes only once the server has answered.
        const auto cookie = xcb_query_extension(c_, 5, "XTEST");
        const auto xtest = wait_reply<xcb_query_extension_reply_t>(c_, cookie.sequence);
        if (xtest && xtest->present != 0) {
            const xcb_query_extension_reply_t* cached = xcb_get_extension_data(c_, &xcb_test_id);
            has_xtest_ = cached != nullptr && cached->present != 0;
        }
        return true;
    }

    std::optional<ForegroundWindow> foreground_window() override {
        const auto active = active_window();
        if (!active) return std::nullopt;
        ForegroundWindow window;
        window.id = *active;
        window.title = title(*active);
        const auto pid = get_cardinal(c_, *active, net_wm_pid_, XCB_ATOM_CARDINAL);
        window.process_name = process_file_name(pid.value_or(0));
        window.own_process = pid.has_value() && *pid == static_cast<std::uint32_t>(::getpid());
        return window;
    }

    void close_tab(const ForegroundWindow& target) override {
        const auto keys = ctrl_w_keycodes();
        if (has_xtest_ && keys) {
            // The server handles no other client while grabbed, so the window cannot
            // change between the check and the keys.
            ServerGrab grab(c_);
            if (active_window() == target.id) {
                HeldKeys held(c_);
                held.press(keys->control);
                held.press(keys->w);
            }
        }
        // Returns once the server has handled every request above.
        const auto cookie = xcb_get_input_focus(c_);
        wait_reply<xcb_get_input_focus_reply_t>(c_, cookie.sequence);
    }

private:
    class ServerGrab {
    public:
        explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
        ~ServerGrab() {
            xcb_ungrab_server(c_);
            xcb_flush(c_);
        }
        ServerGrab(const ServerGrab&) = delete;
        ServerGrab& operator=(const ServerGrab&) = delete;

    private:
        xcb_connection_t* c_;
    };

    // Every key pressed through it is released again, last first, whatever happens.
    class HeldKeys {
    public:
        explicit HeldKeys(xcb_connection_t* c) : c_(c) {}
        ~HeldKeys() {
            for (std::size_t i = count_; i > 0; --i)
                xcb_test_fake_input(c_, XCB_KEY_RELEASE, keys_[i - 1], XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_flush(c_);
        }
        HeldKeys(const HeldKeys&) = delete;
        HeldKeys& operator=(const HeldKeys&) = delete;

        void press(xcb_keycode_t key) {
            keys_[count_++] = key;
            xcb_test_fake_input(c_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }

    private:
        xcb_connection_t* c_;
        xcb_keycode_t keys_[2] = {};
        std::size_t count_ = 0;
    };

public:
    // The top-level window of process `pid` titled `title`, and whether a window manager
    // manages it (lists it in _NET_CLIENT_LIST); without one, the root's children are looked at.
    std::optional<std::pair<xcb_window_t, bool>> window_of(std::uint32_t pid, std::string_view title) {
        std::vector<xcb_window_t> windows;
        const auto clients = get_property(c_, root_, net_client_list_, CLIENT_LIST_MAX_LONGS);
        const bool managed = clients && clients->type == XCB_ATOM_WINDOW && clients->format == 32;
        if (managed) {
            // An empty list (a window manager that manages no window yet) leaves `windows`
            // without storage: copying nothing into a null pointer is still undefined.
            windows.resize(clients->bytes.size() / sizeof(xcb_window_t));
            if (!windows.empty())
                std::memcpy(windows.data(), clients->bytes.data(), windows.size() * sizeof(xcb_window_t));
        } else {
            const auto tree = wait_reply<xcb_query_tree_reply_t>(c_, xcb_query_tree(c_, root_).sequence);
            if (!tree) return std::nullopt;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
        for (const xcb_window_t window : windows) {
            if (get_cardinal(c_, window, net_wm_pid_, XCB_ATOM_CARDINAL) == pid && this->title(window) == title)
                return std::pair{window, managed};
        }
        return std::nullopt;
    }

    // As a taskbar does for its user (source 2), so that the window manager neither refuses
    // nor merely marks the request; it unminimises the window too.
    void activate(xcb_window_t window, bool managed) {
        if (managed) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = net_active_window_;
            event.data.data32[0] = 2;
            event.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&event));
        } else {
            xcb_map_window(c_, window);
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        }
        // A round trip: the requests have reached the server before the connection closes.
        (void)wait_reply<xcb_get_input_focus_reply_t>(c_, xcb_get_input_focus(c_).sequence);
    }

private:
    xcb_atom_t intern(std::string_view name) {
        const auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data());
        const auto reply = wait_reply<xcb_intern_atom_reply_t>(c_, cookie.sequence);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::optional<xcb_window_t> active_window() {
        const auto active = get_cardinal(c_, root_, net_active_window_, XCB_ATOM_WINDOW);
        if (!active || *active == XCB_NONE) return std::nullopt;
        return *active;
    }

    // _NET_WM_NAME (UTF-8), else WM_NAME; empty when the text is not well formed.
    std::string title(xcb_window_t window) {
        auto name = get_property(c_, window, net_wm_name_, TITLE_READ_LONGS);
        if (!name || name->bytes.empty()) name = get_property(c_, window, XCB_ATOM_WM_NAME, TITLE_READ_LONGS);
        if (!name || name->format != 8) return {};
        if (name->truncated) drop_cut_character(name->bytes);
        std::string text;
        if (name->type == utf8_string_) {
            text = std::move(name->bytes);
        } else if (name->type == XCB_ATOM_STRING) {
            text = latin1_to_utf8(name->bytes);
        } else if (name->type == compound_text_ && is_plain_ascii(name->bytes)) {
            // Compound text without escape sequences is plain ASCII; any other is not read.
            text = std::move(name->bytes);
        }
        if (!is_valid_utf8(text)) return {};
        return cut_title(text);
    }

    struct CtrlW {
        xcb_keycode_t control;
        xcb_keycode_t w;
    };

    // Read at each use, since the keyboard mapping may change while the program runs.
    std::optional<CtrlW> ctrl_w_keycodes() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const std::uint8_t count = setup->max_keycode - setup->min_keycode + 1;
        const auto cookie = xcb_get_keyboard_mapping(c_, setup->min_keycode, count);
        const auto reply = wait_reply<xcb_get_keyboard_mapping_reply_t>(c_, cookie.sequence);
        if (!reply || reply->keysyms_per_keycode == 0) return std::nullopt;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        const int per_key = reply->keysyms_per_keycode;
        const auto find = [&](xcb_keysym_t keysym) -> std::optional<xcb_keycode_t> {
            // The first group's unshifted column first, as the keyboard reads the key.
            for (int column = 0; column < per_key; ++column)
                for (int index = column; index < length; index += per_key)
                    if (syms[index] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + index / per_key);
            return std::nullopt;
        };
        const auto control = find(KEYSYM_CONTROL_L);
        const auto w = find(KEYSYM_W);
        if (!control || !w) return std::nullopt;
        return CtrlW{*control, *w};
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_atom_t net_active_window_ = XCB_ATOM_NONE;
    xcb_atom_t net_client_list_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_pid_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_string_ = XCB_ATOM_NONE;
    xcb_atom_t compound_text_ = XCB_ATOM_NONE;
    bool has_xtest_ = false;
};

} // namespace

namespace {

std::unique_ptr<X11Desktop> open_x11_desktop() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto desktop = std::make_unique<X11Desktop>(c);
    if (!desktop->intern_atoms()) return nullptr;
    return desktop;
}

} // namespace

std::unique_ptr<Desktop> open_desktop() { return open_x11_desktop(); }

bool activate_window_of(std::uint32_t pid, std::string_view title) {
    const auto desktop = open_x11_desktop();
    if (!desktop) return false;
    const auto window = desktop->window_of(pid, title);
    if (!window) return false;
    desktop->activate(window->first, window->second);
    return true;
}

} // namespace kalvo::platform
