/*
 * Stands in for the application handle in tests, recording what the code under test emits and
 * focuses. FakeApp owns a TempDir, and its app data path is a subfolder of that folder; the
 * subfolder is not created here. It also owns a BlockerState built from the given state, and a
 * clock that stays fixed until set_now changes it. emit and focus_window append under a mutex, and
 * emissions and focused return copies taken under the same lock. temp_ is declared first so it is
 * built before data_dir_ reads its path.
 */
#pragma once
// A fake application handle for tests: a temporary app data folder, a settable clock and a
// record of every emission and window request.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/app_handle.hpp"

namespace kalvo::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        // Two random numbers in the name make clashes between concurrent test runs unlikely.
        path_ = std::filesystem::temp_directory_path() /
                ("kalvo-test-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        // Owner permissions are restored first so remove_all can delete anything a test made
        // read-only; the error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class FakeApp : public AppHandle {
public:
    struct Emission {
        std::string event;
        std::string payload;
    };

    explicit FakeApp(AppState state = default_state())
        : blocker_(std::make_unique<BlockerState>(std::move(state))), data_dir_(temp_.path() / "com.tavrine.kalvo") {}

    BlockerState& blocker_state() override { return *blocker_; }

    bool emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        // The event is copied because the string_view may not outlive the call; every emission
        // reports success.
        emissions_.push_back({std::string(event), std::move(payload_json)});
        return true;
    }

    void focus_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        focused_.emplace_back(label);
    }

    std::optional<std::filesystem::path> app_data_dir() override { return data_dir_; }

    std::uint64_t now() override { return clock_; }

    // Test controls.
    void set_now(std::uint64_t now) { clock_ = now; }
    void set_app_data_dir(std::optional<std::filesystem::path> dir) { data_dir_ = std::move(dir); }
    // Requires data_dir_ to hold a value, so it must not be called after
    // set_app_data_dir(std::nullopt).
    std::filesystem::path state_file() const { return *data_dir_ / "kalvo_state.json"; }
    const std::filesystem::path& temp_root() const { return temp_.path(); }
    std::vector<Emission> emissions() {
        std::lock_guard lock(mutex_);
        return emissions_;
    }
    std::vector<std::string> focused() {
        std::lock_guard lock(mutex_);
        return focused_;
    }
    void clear_records() {
        std::lock_guard lock(mutex_);
        emissions_.clear();
        focused_.clear();
    }

private:
    TempDir temp_;
    std::unique_ptr<BlockerState> blocker_;
    std::optional<std::filesystem::path> data_dir_;
    std::uint64_t clock_ = 1'700'000'000;
    std::mutex mutex_;
    std::vector<Emission> emissions_;
    std::vector<std::string> focused_;
};

} // namespace kalvo::testing
