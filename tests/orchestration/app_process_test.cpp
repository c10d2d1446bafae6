// The app child the walks and start-up tests drive: an app that ends before
// its command socket answers is said at once, with how it ended and the end
// of its output, and not after the whole wait.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app_process.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

TEST(AppProcessConnect, AnAppThatEndsFirstIsSaidAtOnceWithItsStatusAndLastWords) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    TempDir work;
    // A display no server has: the app says so and ends with status 1.
    AppProcess app(home.path(), work.path(), {{"DISPLAY", ":65000"}});
    try {
        (void)app.connect();
        FAIL() << "connected to an app that could not start";
    } catch (const std::runtime_error& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find("the app exited with status 1 before its command socket answered"), std::string::npos) << said;
        EXPECT_NE(said.find("error while building the Tolvar app: no display"), std::string::npos) << said;
    }
    // Its end is kept for the steps that ask again.
    EXPECT_FALSE(app.running());
    EXPECT_EQ(app.wait_exit(0ms), 1);
}

TEST(AppProcessConnect, TheOutputsTailIsItsLastLines) {
    struct Case {
        const char* text;
        std::size_t lines;
        const char* tail;
    };
    for (const Case& c : {Case{"", 3, ""}, Case{"a\nb\nc\n", 3, "a\nb\nc\n"}, Case{"a\nb\nc\n", 2, "b\nc\n"},
                          Case{"a\nb\nc\nd\n", 3, "b\nc\nd\n"}, Case{"a\nb\nc", 2, "b\nc"}, Case{"a\nb\n", 0, ""},
                          Case{"\n\nx\n", 2, "\nx\n"}}) {
        EXPECT_EQ(last_lines(c.text, c.lines), c.tail) << ::testing::PrintToString(c.text) << " " << c.lines;
    }
}

}  // namespace
}  // namespace tolvar::testing
