// Saves records of changing size to one state file, forever; the crash test kills it
// in the middle of that.
#include <cstdio>
#include <string>

#include "core/state_file.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: save_loop STATE_FILE\n");
        return 2;
    }
    const std::filesystem::path path = argv[1];
    kalvo::AppState state = kalvo::default_state();
    for (std::uint32_t round = 1;; ++round) {
        state.block_count = round;
        // Between 0 and 400 extra rules: each record is a different size from the last.
        state.rules.resize(7 + (round * 37) % 400, kalvo::Rule{"example.com/" + std::string(40, 'x'), true});
        kalvo::save_state(path, state);
    }
}
