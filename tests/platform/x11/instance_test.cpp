// One running copy per user, whatever lies in the lock file's place. The claims are made by
// processes of the user nobody when this runs as root, since root may write where the user
// may not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "platform/instance.hpp"
#include "support/fake_app.hpp"

namespace kalvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

// The exit status of `body` run in a child process, as nobody when this runs as root; 99 when
// the child could not become nobody or ended otherwise.
int in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 99;
    return WEXITSTATUS(status);
}

struct Claims {
    bool first;
    bool second;
    bool operator==(const Claims&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Claims& claims) {
        const auto says = [](bool claimed) { return claimed ? "runs" : "is refused"; };
        return out << "the first copy " << says(claims.first) << ", the second " << says(claims.second);
    }
};

// A copy claims and, while it runs, `between` happens and a second copy tries; both end.
Claims claim_twice(const fs::path& folder, const std::function<void()>& between = [] {}) {
    const int status = in_child([&] {
        const bool first = claim_only_copy(folder);
        between();
        const int second = in_child([&] { return claim_only_copy(folder) ? 1 : 0; });
        return (first ? 1 : 0) | (second == 1 ? 2 : 0) | (second == 99 ? 4 : 0);
    });
    EXPECT_LT(status, 4) << "a copy could not run";
    return {(status & 1) != 0, (status & 2) != 0};
}

class OnlyCopy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::create_directory(folder_));
        ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(folder_.c_str(), NOBODY, NOBODY), 0);
        }
    }

    testing::TempDir dir_;
    const fs::path folder_ = dir_.path() / "com.tavrine.kalvo";
    const fs::path lock_file_ = folder_ / "kalvo-pc.lock";
};

TEST_F(OnlyCopy, TheSecondCopyIsRefusedWhateverLiesInTheLockFilesPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& lock_file)> prepare;
    };
    const Case cases[] = {
        {"nothing yet", [](const fs::path&, const fs::path&) {}},
        {"a lock file the user may only read",
         [](const fs::path&, const fs::path& lock_file) {
             std::ofstream(lock_file) << "1";
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(lock_file.c_str(), NOBODY, NOBODY), 0);
             }
             ASSERT_EQ(::chmod(lock_file.c_str(), 0400), 0);
         }},
        {"a directory", [](const fs::path&, const fs::path& lock_file) { fs::create_directory(lock_file); }},
        {"a dangling link", [](const fs::path&, const fs::path& lock_file) { fs::create_symlink("gone", lock_file); }},
        {"nothing, in a read-only folder",
         [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::chmod(folder.c_str(), 0500), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(folder_, fs::perms::owner_all);
        for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
        c.prepare(folder_, lock_file_);
        EXPECT_EQ(claim_twice(folder_), (Claims{true, false}));
        // Copies that ended hold nothing.
        EXPECT_EQ(claim_twice(folder_), (Claims{true, false}));
    }
}

TEST_F(OnlyCopy, ACopyThatCouldNotHaveTheLockFileStillHoldsTheClaimOnceTheFileCanBeMade) {
    ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
    EXPECT_EQ(claim_twice(folder_, [&] { ::chmod(folder_.c_str(), 0700); }), (Claims{true, false}));
}

TEST_F(OnlyCopy, ACopyThatLocksOnlyTheLockFileHoldsTheClaim) {
    // As an older copy does.
    const int fd = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::fchown(fd, NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(in_child([&] { return claim_only_copy(folder_) ? 1 : 0; }), 0);
    ::close(fd);
    EXPECT_EQ(in_child([&] { return claim_only_copy(folder_) ? 1 : 0; }), 1);
}

} // namespace
} // namespace kalvo::platform
