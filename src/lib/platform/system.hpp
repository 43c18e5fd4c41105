#pragma once
// Autostart registration and opening a web address, one back end per system.

#include <string_view>

namespace kalvo::platform {

// Registers the running program to start at sign-in (true) or removes that registration
// (false). Returns when done; failures are ignored.
void set_autostart(bool enabled);

// Opens an http or https address (scheme compared without case) in the default browser,
// without waiting; any other text is ignored. No command interpreter takes part.
void open_url(std::string_view url);

} // namespace kalvo::platform
