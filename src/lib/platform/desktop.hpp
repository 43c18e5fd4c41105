#pragma once
// The foreground window and the close-tab action, one back end per system
// (win32/, x11/). The engine opens one Desktop for its thread and keeps it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kalvo::platform {

struct ForegroundWindow {
    std::uint64_t id = 0;       // the system's window handle, to recognise the window again
    std::string title;          // UTF-8; empty when it cannot be read strictly
    std::string process_name;   // file name of the process image, no folder; may be empty
    bool own_process = false;   // the window belongs to this very process
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Nothing when the system reports no foreground window.
    virtual std::optional<ForegroundWindow> foreground_window() = 0;

    // Sends Ctrl+W to close the current tab of `target`, and returns once the action has
    // ended (bounded in time). Failures are ignored.
    virtual void close_tab(const ForegroundWindow& target) = 0;
};

// The back end of the system the program was built for. On X11 this opens a connection
// of its own; nothing when no display can be opened.
std::unique_ptr<Desktop> open_desktop();

} // namespace kalvo::platform
