#pragma once
// A fake application handle over a temporary app data folder, a reply channel that
// records what a command answered, and the helpers the command tests share.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "core/app_handle.hpp"
#include "core/state_file.hpp"

namespace kalvo::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kalvo-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline constexpr std::uint64_t FAKE_NOW = 1'700'000'000;

class FakeApp : public AppHandle {
public:
    explicit FakeApp(fs::path data_dir, AppState state = default_state())
        : data_dir_(std::move(data_dir)), blocker_(std::move(state)) {}

    BlockerState& blocker_state() override { return blocker_; }
    bool emit(std::string_view, std::string) override {
        ++emitted;
        return true;
    }
    void focus_window(std::string_view) override { ++focused; }
    std::optional<fs::path> app_data_dir() override { return data_dir_; }
    std::uint64_t now() override { return FAKE_NOW; }

    AppState state() { return copy_state(*blocker_.app_state.lock()); }
    fs::path state_file() const { return data_dir_ / STATE_FILE_NAME; }

    int emitted = 0;
    int focused = 0;

private:
    fs::path data_dir_;
    BlockerState blocker_;
};

struct RecordedReply : ReplyChannel {
    void resolve(std::string json) override {
        ++replies;
        resolved = std::move(json);
    }
    void reject(std::string message) override {
        ++replies;
        rejected = std::move(message);
    }
    int replies = 0;
    std::optional<std::string> resolved;
    std::optional<std::string> rejected;
};

// Calls a command with its arguments given as JSON text, as the page's bridge reads them.
inline RecordedReply call(AppHandle& app, std::string_view name, std::string_view args_json = "{}") {
    RecordedReply reply;
    EXPECT_TRUE(handle_command(app, name, nlohmann::json::parse(args_json), reply)) << name;
    EXPECT_EQ(reply.replies, 1) << name;
    return reply;
}

inline std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points an environment variable elsewhere for one test and puts it back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace kalvo::test
