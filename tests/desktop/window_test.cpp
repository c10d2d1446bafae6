// The main window as a person sees it: the page drawn on the screen itself,
// read back from the X server rather than from the web view's own snapshots
// (which a window that shows nothing still answers).
#include "fixture.h"
#include "x_client.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

class MainWindow : public RunningApp {};

TEST_F(MainWindow, ShowsThePageOnTheScreen) {
    app = std::make_unique<AppProcess>(home.path(), work.path(), std::map<std::string, std::string>{}, /*shown=*/true);
    client.emplace(app->connect());
    app->wait_until_started(*client);
    // An empty window is one or two colours; the page's text alone, smoothed,
    // is dozens of shades.
    std::size_t colours = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((colours = window_colours(app->pid())) < 64 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(colours, 64u) << "the window shows no page\n" << app->output();
}

// Ctrl+Q quits as the tray's "Quit Tolvar" does: code 0, the start marked clean.
TEST_F(MainWindow, CtrlQQuitsCleanly) {
    app = std::make_unique<AppProcess>(home.path(), work.path(), std::map<std::string, std::string>{}, /*shown=*/true);
    client.emplace(app->connect());
    app->wait_until_started(*client);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (window_colours(app->pid(), 2) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(press_ctrl_q(app->pid())) << "no window shown\n" << app->output();
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code) << "ctrl+q did not quit\n" << app->output();
    EXPECT_EQ(*code, 0) << "the app ended with an error on its quit:\n" << app->output();
    client.reset();
    app.reset();
    EXPECT_EQ(newest_clean_shutdown(), 1);
}

}  // namespace
}  // namespace tolvar::testing
