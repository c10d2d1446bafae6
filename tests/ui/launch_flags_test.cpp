// The program's own flags: "--help" and "--version" print and end in this
// process, even while a copy runs, and never ask that copy forward.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_process.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LaunchFlags, HelpAndVersionPrintInsteadOfGoingToTheRunningCopy) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    TempDir first_work;
    AppProcess first(home.path(), first_work.path());
    auto client = first.connect();
    auto report = first.wait_until_started(client);
    ASSERT_EQ(report["already_running"], false) << report;
    for (const auto& [flag, start] :
         {std::pair{"--version", "tolvar "}, {"-V", "tolvar "}, {"--help", "Usage: tolvar"}, {"-h", "Usage: tolvar"}}) {
        TempDir work;
        AppProcess asked(home.path(), work.path(), {}, false, std::vector<std::string>{flag});
        EXPECT_EQ(asked.wait_exit(5s), 0) << flag << ": " << asked.output();
        EXPECT_TRUE(asked.output().starts_with(start)) << flag << ": " << asked.output();
        EXPECT_EQ(asked.output().find("was brought forward"), std::string::npos) << flag << ": " << asked.output();
        EXPECT_FALSE(fs::exists(work.path() / "ipc" / "token")) << flag;
    }
    // Neither flag makes a copy of its own either.
    TempDir alone_home;
    TempDir alone_work;
    AppProcess alone(alone_home.path(), alone_work.path(), {}, false, std::vector<std::string>{"--version"});
    EXPECT_EQ(alone.wait_exit(5s), 0) << alone.output();
    EXPECT_TRUE(alone.output().starts_with("tolvar ")) << alone.output();
    EXPECT_FALSE(fs::exists(alone_home.path() / "tolvar")) << "no data folder is made";
    EXPECT_TRUE(client.call("chat_thread_create").ok);
}

}  // namespace
}  // namespace tolvar::testing
