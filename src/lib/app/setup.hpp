#pragma once

#include "shell/shell.hpp"

namespace kalvo {

// The setup hook: loads the state, installs BlockerState, starts the enforcement thread and
// the bridge listener thread (both detached).
void setup_app(ShellHandle& app);

} // namespace kalvo
