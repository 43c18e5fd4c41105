// How long the per-save and per-tick work on the state takes.
#include <benchmark/benchmark.h>

#include <variant>

#include "core/json.hpp"
#include "core/text.hpp"

namespace {

// Builds a state larger than the default one: 200 enabled rules appended to those of
// default_state, and a 411-character window title (400 'x' plus " - Chromium"), so the JSON work
// is big enough to measure.
kalvo::AppState large_state() {
    kalvo::AppState state = kalvo::default_state();
    for (int i = 0; i < 200; ++i) state.rules.push_back({"example-" + std::to_string(i) + ".com/feed", true});
    state.active_window_title = std::string(400, 'x') + " - Chromium";
    return state;
}

void state_to_json_default(benchmark::State& run) {
    const kalvo::AppState state = kalvo::default_state();
    for (auto _ : run) benchmark::DoNotOptimize(kalvo::state_to_json(state));
}
BENCHMARK(state_to_json_default);

void state_round_trip_200_rules(benchmark::State& run) {
    // Serialised once, outside the loop, so only state_from_json is timed.
    const std::string text = kalvo::state_to_json(large_state());
    for (auto _ : run) benchmark::DoNotOptimize(kalvo::state_from_json(text));
    // Each iteration counts the text's size, so the report shows parsing throughput.
    run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * text.size()));
}
BENCHMARK(state_round_trip_200_rules);

void lower_case_window_title(benchmark::State& run) {
    const std::string title = "YouTube Shorts \xE2\x80\x94 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 - Mozilla Firefox";
    for (auto _ : run) benchmark::DoNotOptimize(kalvo::to_lower_full(title));
}
BENCHMARK(lower_case_window_title);

} // namespace
