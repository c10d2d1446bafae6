// The parent-death sitter, run as the real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

// The binary is taken from the build folder at run time, so the app must be built before these
// tests run.
std::string program() { return std::string(TOLVAR_BINARY_DIR) + "/app/tolvar"; }

// A code of -1 stands for a command that did not end by exiting, so it equals none of the codes
// expected here.
struct Outcome {
    int code = -1;
    std::string err;
};

// std::system hands the line to a shell: quotes inside args group words, and a prefix can put a
// command such as env before the program. The err file is read while building the result, before
// dir goes out of scope.
Outcome run(const std::string& args, const std::string& prefix = "") {
    TempDir dir;
    std::string cmd = prefix + program() + " " + args + " 2>" + (dir / "err").string();
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "err")};
}

// Signal 0 delivers nothing and just tests that the pid can be signalled. An ended process still
// counts as alive until it is reaped.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(Sitter, ExitCodes) {
    struct Case {
        std::string args;
        int code;
    } cases[] = {
        {"--sit sh -c 'exit 7'", 7},
        {"--sit sh -c 'exit 0'", 0},
        {"--sit", 2},
        {"--sit sh -c 'kill -SEGV $$'", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(c.args).code, c.code);
    }
}

TEST(Sitter, AMissingProgramExits127WithTheReason) {
    auto out = run("--sit /no/such/program arg");
    EXPECT_EQ(out.code, 127);
    EXPECT_EQ(out.err, "could not run /no/such/program: No such file or directory\n");
}

TEST(Sitter, ALongerFlagIsNotTheSitter) {
    // Without a display the app itself fails to start: that is not code 2.
    auto out = run("--sitx true", "env -u DISPLAY -u WAYLAND_DISPLAY ");
    EXPECT_NE(out.code, 2);
    EXPECT_EQ(out.err.find("could not run"), std::string::npos);
}

// Starts "parent" (a shell) that runs the sitter around `sleep 60` and
// reports the sitter's and the child's pids.
struct Tree {
    pid_t parent = -1, sitter = -1, child = -1;
};

// The single quotes keep $$ for the inner sh, and exec keeps that pid for sleep, so .child names
// the process to watch. $! is the sitter put in the background, and wait keeps the parent shell
// alive until it is killed.
Tree start_tree(const TempDir& dir) {
    Tree t;
    auto pids = dir / "pids";
    std::string script = program() + " --sit sh -c 'echo $$ > " + pids.string() + ".child; exec sleep 60' & echo $! > " +
                         pids.string() + ".sitter; wait";
    t.parent = fork();
    if (t.parent == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        // Reached when execl fails; _exit keeps the forked copy from going on as a second test
        // run.
        _exit(127);
    }
    // Up to 100 rounds of 20 ms, about 2 s. Both pids must be read in the same round for the loop
    // to end early.
    for (int i = 0; i < 100; ++i) {
        std::ifstream s(pids.string() + ".sitter"), c(pids.string() + ".child");
        if (s >> t.sitter && c >> t.child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return t;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look covers a process that ended during the final sleep.
    return !alive(pid);
}

TEST(Sitter, KillingTheParentKillsTheChild) {
    TempDir dir;
    Tree t = start_tree(dir);
    // A pid of 0 or -1 would make kill address a group of processes, so this must hold before the
    // pid is used.
    ASSERT_GT(t.child, 0);
    ASSERT_TRUE(alive(t.child));
    kill(t.parent, SIGKILL);
    waitpid(t.parent, nullptr, 0);
    EXPECT_TRUE(gone_within(t.child, std::chrono::seconds(3)));
    EXPECT_TRUE(gone_within(t.sitter, std::chrono::seconds(3)));
}

TEST(Sitter, TerminationKillsTheChildAndExits143) {
    TempDir dir;
    auto pid_file = dir / "child";
    pid_t sitter = fork();
    if (sitter == 0) {
        // No outer quotes here: execl passes the text as one argument, with no shell in between to
        // split it.
        std::string inner = "echo $$ > " + pid_file.string() + "; exec sleep 60";
        execl(program().c_str(), "tolvar", "--sit", "sh", "-c", inner.c_str(), nullptr);
        _exit(126);
    }
    pid_t child = -1;
    for (int i = 0; i < 100 && child <= 0; ++i) {
        std::ifstream in(pid_file);
        in >> child;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(child, 0);
    kill(sitter, SIGTERM);
    int status = 0;
    waitpid(sitter, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 143 is 128 + 15, SIGTERM's number. WIFEXITED has to hold first, since a sitter killed
    // outright by the signal would have no exit code.
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace tolvar::testing
