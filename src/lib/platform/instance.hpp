#pragma once
// One running copy of the program per user: the first start claims it, a later start hands
// over to the copy that holds it. One back end per system.

#include <filesystem>
#include <string_view>

namespace kalvo::platform {

// Claims the one running copy for this user, for the rest of the process's life. False when
// another running copy holds it. A copy that ended, however it ended, holds nothing; a claim
// the system cannot make at all (no lock in `data_folder`) lets this copy run.
// `data_folder` is the state file's folder; Windows keeps the claim in the session instead.
bool claim_only_copy(const std::filesystem::path& data_folder);

// Brings the running copy's window titled `title` to the front, unminimised. Waits a few
// seconds at most for that copy to show it; failures are ignored.
void show_running_copy(const std::filesystem::path& data_folder, std::string_view title);

} // namespace kalvo::platform
