// The state file on Windows (under Wine): a file that this process may not write is left as
// it is, and a save otherwise replaces it whole and leaves nothing beside it.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/state_file.hpp"
#include "support/fake_app.hpp"

namespace kalvo {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WindowsStateFile, AFileThatCannotBeWrittenIsLeftAlone) {
    testing::FakeApp app;
    const fs::path path = get_state_path(app);
    AppState old_state = default_state();
    old_state.block_count = 1;
    AppState new_state = default_state();
    new_state.block_count = 2;
    std::ofstream(path, std::ios::binary) << state_to_json(old_state);

    // The read-only attribute.
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    save_state(path, new_state);
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(read_file(path), state_to_json(old_state));
    EXPECT_EQ(entries_in(path.parent_path()), 1u);

    // Another program holds it open and shares it with nobody.
    const HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    save_state(path, new_state);
    ::CloseHandle(held);
    EXPECT_EQ(read_file(path), state_to_json(old_state));
    EXPECT_EQ(entries_in(path.parent_path()), 1u);

    // Once it may be written, the save replaces it.
    save_state(path, new_state);
    EXPECT_EQ(read_file(path), state_to_json(new_state));
    EXPECT_EQ(entries_in(path.parent_path()), 1u);
}

} // namespace
} // namespace kalvo
