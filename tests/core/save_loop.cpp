// Saves records of changing size to one state file, forever; the crash test kills it
// in the middle of that.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/state_file.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: save_loop STATE_FILE MAX_EXTRA_RULES\n");
        return 2;
    }
    const std::filesystem::path path = argv[1];
    const unsigned long extra = std::strtoul(argv[2], nullptr, 10) + 1;
    kalvo::AppState state = kalvo::default_state();
    for (std::uint32_t round = 1;; ++round) {
        state.block_count = round;
        // Up to `extra` more rules: each record is a different size from the last.
        state.rules.resize(7 + (round * 37) % extra, kalvo::Rule{"example.com/" + std::string(40, 'x'), true});
        kalvo::save_state(path, state);
    }
}
