/*
 * Checks hooks that fail, kill, pause or hold a process at a named point chosen through
 * environment variables. Hooks expected to end the process, and the gate, run in a forked child
 * that the parent judges by wait status; the others run in the test process. That environment is
 * shared, so tests that set variables there unset them before ending.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "failure_injection.h"
#include "support/temp_dir.h"

namespace tolvar::failure_injection {
namespace {

// Runs body in a forked child with the given variables and answers its wait status.
template <class F>
int in_child(std::initializer_list<std::pair<const char*, const char*>> env, F body) {
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, these change the child's copy of the environment and leave later
        // tests alone.
        for (auto [k, v] : env) setenv(k, v, 1);
        body();
        // Reached when body returns, so status 0 means no hook ended the child; _exit skips exit
        // handlers inherited from the test runner.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(FailureInjection, FailAtMatchesWholeNameOnly) {
    setenv("TOLVAR_FAIL_AT", "memory::export::temp_write", 1);
    EXPECT_TRUE(fail_at("memory::export::temp_write"));
    EXPECT_FALSE(fail_at("memory::export::Temp_write"));
    EXPECT_FALSE(fail_at("memory::export::temp"));
    unsetenv("TOLVAR_FAIL_AT");
    EXPECT_FALSE(fail_at("memory::export::temp_write"));
}

TEST(FailureInjection, KillAtExitsWithSeventy) {
    int status = in_child({{"TOLVAR_KILL_AT", "memory::forget::after_commit"}}, [] {
        // This name does not match and must return; code 5 below would show that neither call
        // ended the child.
        kill_at("memory::forget::before_commit");
        kill_at("memory::forget::after_commit");
        _exit(5);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 70);
}

TEST(FailureInjection, MillisecondCounts) {
    struct Case {
        const char* value;
        unsigned long long expected;
    };
    // Digits with an optional plus are taken, zero included; a lone sign, a negative, an overflow
    // or a trailing space gives the fallback, 200.
    const Case cases[] = {{"0", 0}, {"+15", 15}, {"", 200}, {"+", 200}, {"-3", 200},
                          {"abc", 200}, {"99999999999999999999999", 200}, {"1 ", 200}};
    for (const auto& c : cases) {
        setenv("TOLVAR_TEST_MS", c.value, 1);
        EXPECT_EQ(millis_from_env("TOLVAR_TEST_MS", 200), c.expected) << c.value;
    }
    unsetenv("TOLVAR_TEST_MS");
    EXPECT_EQ(millis_from_env("TOLVAR_TEST_MS", 30000), 30000u);
}

TEST(FailureInjection, PauseSleepsTheConfiguredTime) {
    setenv("TOLVAR_PAUSE_AT", "p", 1);
    setenv("TOLVAR_PAUSE_MS", "60", 1);
    auto start = std::chrono::steady_clock::now();
    pause_at("p");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    unsetenv("TOLVAR_PAUSE_AT");
    unsetenv("TOLVAR_PAUSE_MS");
}

TEST(FailureInjection, GateWaitsForGoAndFailsWithoutSetup) {
    testing::TempDir dir;
    std::string gate = (dir / "gate").string();
    testing::write_file(dir.path() / "placeholder", "");
    std::filesystem::create_directories(gate);
    // The go file exists before the child starts, so no second process is needed to open the gate.
    testing::write_file(dir / "gate" / "go", "");
    int passed = in_child({{"TOLVAR_GATE_AT", "g"}, {"TOLVAR_GATE_DIR", gate.c_str()}}, [] { gate_at("g"); });
    EXPECT_TRUE(WIFEXITED(passed) && WEXITSTATUS(passed) == 0);
    bool entered = false;
    for (auto& e : std::filesystem::directory_iterator(gate)) entered |= e.path().filename().string().starts_with("entered-");
    EXPECT_TRUE(entered);

    int no_dir = in_child({{"TOLVAR_GATE_AT", "g"}}, [] { gate_at("g"); });
    EXPECT_TRUE(WIFSIGNALED(no_dir));
    // No go file is ever put under this path, so the wait must end by the 50 ms timeout.
    std::string closed = (dir / "closed").string();
    int timed_out = in_child({{"TOLVAR_GATE_AT", "g"}, {"TOLVAR_GATE_DIR", closed.c_str()}, {"TOLVAR_GATE_TIMEOUT_MS", "50"}},
                             [] { gate_at("g"); });
    EXPECT_TRUE(WIFSIGNALED(timed_out));
}

}  // namespace
}  // namespace tolvar::failure_injection
