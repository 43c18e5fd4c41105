#pragma once
// What the program's own code needs of the application shell. The shell implements it
// (src/lib/shell); tests use a fake. Every member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/blocker_state.hpp"

namespace kalvo {

inline constexpr std::string_view EVENT_STATE_UPDATED = "state-updated";
inline constexpr std::string_view EVENT_BLOCK_TRIGGERED = "block-triggered";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The installed BlockerState; fatal when none is installed yet.
    virtual BlockerState& blocker_state() = 0;

    // Broadcasts an event with its JSON payload to the page. From a worker thread the
    // emission is posted to the main thread and not awaited. Returns false on an error,
    // which every caller ignores.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;

    // Unminimises, shows and focuses the window with this label; errors are ignored.
    // From a worker thread the request is posted to the main thread and not awaited.
    virtual void focus_window(std::string_view label) = 0;

    // The per-user application data folder joined with the bundle identifier, or
    // nothing when the system cannot say where it is.
    virtual std::optional<std::filesystem::path> app_data_dir() = 0;

    // The clock; tests replace it.
    virtual std::uint64_t now() { return unix_now(); }
};

} // namespace kalvo
