// The bridge on a free loopback port with a fake application, for clients outside this
// process (the browser test). Prints the port on the first line of stdout. Each "state"
// line on stdin prints the state's JSON on one line, without touching it; the end of
// stdin stops the server.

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
    }
    return 0;
}
