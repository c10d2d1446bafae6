#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/process_group.h"
#include "engine/random.h"

using namespace std::chrono_literals;
using tolvar::engine::random_hex;

TEST(RandomHex, LengthAndDigits) {
    for (std::size_t n : {0u, 4u, 8u, 16u, 1000u}) {
        auto text = random_hex(n);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), 2 * n);
        EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
    }
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) keys.insert(*random_hex(16));
    EXPECT_EQ(keys.size(), 100u);
}

TEST(RandomHex, UsesEveryNibble) {
    // 4000 random digits: each of the 16 digits turns up (a stuck nibble would not).
    const std::string text = *random_hex(2000);
    for (char digit : std::string("0123456789abcdef")) EXPECT_NE(text.find(digit), std::string::npos) << digit;
}

#if TOLVAR_TEST_HOOKS
TEST(RandomHex, FailureOfTheSourceIsReported) {
    tolvar::engine::fail_random_source_for_tests(ENOSYS);
    auto text = random_hex(16);
    tolvar::engine::fail_random_source_for_tests(0);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().value(), ENOSYS);
}
#endif

namespace {

// Forks a child that leads its own process group and starts a grandchild in
// it; both sleep. Answers the child's pid (= the group id) and the
// grandchild's pid read from a pipe.
std::pair<pid_t, pid_t> spawn_group() {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            for (;;) ::pause();
        }
        (void)!::write(pipe_fds[1], &grandchild, sizeof grandchild);
        for (;;) ::pause();
    }
    ::setpgid(child, child);  // also here, so the group exists whoever runs first
    pid_t grandchild = 0;
    ::close(pipe_fds[1]);
    EXPECT_EQ(::read(pipe_fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(pipe_fds[0]);
    return {child, grandchild};
}

bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        // A killed grandchild is reparented and reaped by init; a zombie still answers kill(0).
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        if (FILE* f = std::fopen(path, "r")) {
            char state = 0;
            int ignored = 0;
            char name[256];
            const int read = std::fscanf(f, "%d %255s %c", &ignored, name, &state);
            std::fclose(f);
            if (read == 3 && state == 'Z') return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(KillProcessGroup, KillsTheChildAndWhatItStarted) {
    const auto [child, grandchild] = spawn_group();
    tolvar::engine::supervisor::kill_process_group(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(gone(grandchild));
}

TEST(KillProcessGroup, GoneAndOwnGroupsAreLeftAlone) {
    // A group that no longer exists: nothing happens, nothing is reported.
    const auto [child, grandchild] = spawn_group();
    tolvar::engine::supervisor::kill_process_group(child);
    ::waitpid(child, nullptr, 0);
    tolvar::engine::supervisor::kill_process_group(child);

    // Group 0 would be the caller's own group: a child in its own group
    // calls it and must live to exit normally. (1 would be every process as
    // -1; it is refused the same way but is not something to try here.)
    const pid_t probe = ::fork();
    if (probe == 0) {
        ::setpgid(0, 0);
        tolvar::engine::supervisor::kill_process_group(0);
        tolvar::engine::supervisor::kill_process_group(-5);
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}
