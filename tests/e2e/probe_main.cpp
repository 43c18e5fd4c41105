// kalvo-pc-probe: the program itself, built from the same code, which also records the page's
// traffic (every command with its reply, every listener, every event handed to the page) as
// one JSON object a line in the file it is given. For the end-to-end tests and the start-up
// benchmark only.
//
//   kalvo-pc-probe TRAFFIC_LOG
//
// Each line: {"t_us": wall-clock microseconds, "window", "kind", "name", "json": the JSON value,
// with its keys in the order they were sent}.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/run.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: kalvo-pc-probe TRAFFIC_LOG\n", stderr);
        return 2;
    }
    std::FILE* log = std::fopen(argv[1], "a");
    if (log == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    // Told on the main thread only; every line is flushed so a reader sees it at once.
    kalvo::run_observed([log](const kalvo::PageTraffic& traffic) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        nlohmann::ordered_json value = nlohmann::ordered_json::parse(traffic.json, nullptr, false);
        if (value.is_discarded()) value = std::string(traffic.json);  // kept, never lost
        const nlohmann::ordered_json line = {
            {"t_us", std::chrono::duration_cast<std::chrono::microseconds>(now).count()},
            {"window", traffic.window},
            {"kind", traffic.kind},
            {"name", traffic.name},
            {"json", std::move(value)},
        };
        std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), log);
        std::fflush(log);
    });
}
