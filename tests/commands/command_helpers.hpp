#pragma once
// What the command tests share besides the fake application handle: a reply channel
// that records the answer, calls made from JSON text, and files and variables to look at.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "support/fake_app.hpp"

namespace kalvo::testing {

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

inline AppState current_state(AppHandle& app) { return copy_state(*app.blocker_state().app_state.lock()); }

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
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

} // namespace kalvo::testing
