// Stands in for the program in the autostart tests: "on" and "off" register or remove it;
// started with no argument (as the autostart entry starts it), it records its own path.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/system.hpp"

int main(int argc, char** argv) {
    if (argc == 2) {
        std::string_view what = argv[1];
        if (what != "on" && what != "off") return 2;
        kalvo::platform::set_autostart(what == "on");
        return 0;
    }
    const char* record = std::getenv("KALVO_PROBE_RECORD");
    if (record == nullptr) return 2;
    std::string temp = std::string(record) + ".tmp";
    std::ofstream(temp, std::ios::binary) << std::filesystem::read_symlink("/proc/self/exe").string();
    return std::rename(temp.c_str(), record) == 0 ? 0 : 1;
}
