// The bridge on a free loopback port with a fake application, for clients outside this
// process (the browser test). Prints the port on the first line of stdout. Each "state"
// line on stdin prints the state's JSON on one line, without touching it; each "saved"
// line prints whether the state file exists ("true" or "false"); each "peak" line prints
// the most connection threads that were alive at once; the end of stdin stops the server.

#include <filesystem>
#include <iostream>
#include <string>

#include "bridge_fixture.hpp"
#include "core/json.hpp"

int main() {
    kalvo::testing::FakeApp app;
    kalvo::testing::TestBridge bridge(app);
    std::cout << bridge.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "state") std::cout << kalvo::state_to_json(*app.blocker_state().app_state.lock()) << std::endl;
        if (line == "saved") std::cout << (std::filesystem::exists(app.state_file()) ? "true" : "false") << std::endl;
        if (line == "peak") std::cout << bridge.live().peak.load() << std::endl;
    }
    return 0;
}
