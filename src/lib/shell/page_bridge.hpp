#pragma once
// The page side of the shell's bridges (documented in page_bridge.md): the script injected at
// document start, the messages it posts and the scripts that answer them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kalvo {

// The script message handler the injected script posts to.
inline constexpr std::string_view MESSAGE_HANDLER_NAME = "kalvo_ipc";

// Defines window.kalvoShell and its older name window.__KALVO_IPC__, in the top frame of a
// page of the application's own origin only.
std::string page_bridge_script();

struct PageMessage {
    enum class Kind { invoke, listen, keys };
    Kind kind = Kind::invoke;
    std::int64_t id = 0;
    std::string document;  // which document of the window sent it; may be empty
    std::string name;      // command or event name
    nlohmann::json args;   // the command's argument object
};

// A message as the injected script posts it; nothing for anything else.
std::optional<PageMessage> parse_page_message(std::string_view text);

// Scripts that settle the page's call `id`: with the JSON reply text, or with an error text.
std::string resolve_script(std::int64_t id, std::string_view reply_json);
std::string reject_script(std::int64_t id, std::string_view message);

// The script that hands an event with its JSON payload to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// The script that tells the page whether its window has the focus (a minimised window has not).
std::string window_focus_script(bool focused);

// The script that tells the page whether its web view paints backdrop filters (blur).
std::string backdrop_blur_script(bool painted);

} // namespace kalvo
