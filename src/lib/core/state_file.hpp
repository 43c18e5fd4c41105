#pragma once
// Where the state file lives, and how it is read at start-up and written.

#include <filesystem>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"

namespace kalvo {

inline constexpr std::string_view STATE_FILE_NAME = "kalvo_state.json";

// The app data folder (created when missing, failures ignored), or the current directory
// when the system cannot give it, joined with "kalvo_state.json". Fatal when neither exists.
std::filesystem::path get_state_path(AppHandle& app);

// Writes state_to_json(state) as the whole file. Written atomically: a temporary file in
// the same folder replaces the state file by rename. Every failure is silent.
void save_state(const std::filesystem::path& path, const AppState& state);

// The stored record, or default_state() when the file is missing, unreadable or rejected.
AppState load_state(const std::filesystem::path& path);

} // namespace kalvo
