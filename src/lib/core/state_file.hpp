#pragma once
// Where the state file lives, and how it is read at start-up and written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"

namespace kalvo {

inline constexpr std::string_view STATE_FILE_NAME = "kalvo_state.json";

// Added to the state file's name for the record that did not load, which the first save
// after that load keeps aside: "kalvo_state.json.unreadable".
inline constexpr std::string_view UNREADABLE_SUFFIX = ".unreadable";

// Far more than any record takes; a larger file is not read and gives the default state.
inline constexpr std::uintmax_t MAX_STATE_FILE_BYTES = 64u << 20;

// A temporary file of a save left untouched this long belongs to no save in progress.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{2};

// The folder of the state file: `app_data` (created when missing, private to the user,
// failures ignored), or the current directory when the system cannot give it. Fatal when
// neither exists.
std::filesystem::path state_folder(std::optional<std::filesystem::path> app_data);

// state_folder() of the application's data folder, joined with "kalvo_state.json".
std::filesystem::path get_state_path(AppHandle& app);

// Writes state_to_json(state) as the whole file. Written atomically: a temporary file in
// the same folder replaces the state file by rename, keeping the replaced file's mode and
// owner (a new file is private to the user). When the folder takes no new file, or the new
// file could not keep the owner, or the state file is a mount point, the state file itself is
// written, so that a cut or a full disk leaves the old record or the new one. A linked state
// file is written where the link points, when the link is this user's or root's or its owner
// owns the target too; otherwise, and when this process may not write it, the state file is
// left alone. A record that load_state() could not load is first kept aside under
// UNREADABLE_SUFFIX, once. Every failure is silent.
void save_state(const std::filesystem::path& path, const AppState& state);

// The stored record, or default_state() when the file is missing, unreadable, not a regular
// file, larger than MAX_STATE_FILE_BYTES or rejected. Never waits on the file. A regular file
// with content that does not load is kept aside by the next save_state() to this path.
AppState load_state(const std::filesystem::path& path);

// Removes the temporary files that saves killed before their rename left beside the state
// file (or its link's target, when a save may follow the link), once they are
// STALE_TEMPORARY_AGE old: files of a save's temporary name that hold the start of a record,
// nothing else. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& state_path);

} // namespace kalvo
