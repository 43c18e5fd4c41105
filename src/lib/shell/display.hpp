#pragma once
// The connection to the display, opened before the toolkit starts so that a server too busy
// to take it at once is asked again.

#include <chrono>
#include <string_view>

namespace kalvo {

// How long a display whose socket is there is asked again before start-up gives up.
inline constexpr std::chrono::milliseconds DISPLAY_RETRY_TIME{2000};

// Opens the toolkit's default display. A failed attempt is repeated, with short pauses,
// within DISPLAY_RETRY_TIME while the X server's socket exists; without one (no server at
// all) the first failure is final. The toolkit then starts on the display opened here.
bool open_display_patiently();

// Whether `display` (as in $DISPLAY) names an X server on this machine whose Unix socket
// exists. Displays on other hosts give false.
bool x_display_socket_exists(std::string_view display);

} // namespace kalvo
