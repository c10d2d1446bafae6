// The real page under Xvfb asks the app through the real bridge: the build
// it was made from and the start-up state, shown on the starting screen.
#include <gtest/gtest.h>

#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

TEST(StartupPage, ShowsTheBuildAndTheStartupStateFromTheBridge) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    WebDriverSession::Options o;
    o.env["XDG_DATA_HOME"] = home.path().string();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("const e = document.querySelector('[data-testid=build-info]'); return !!e && e.textContent.length > 0;", 10s));
    // The answer the page got, and the same call made from the page now.
    auto shown = s.execute("return document.querySelector('[data-testid=build-info]').textContent;");
    auto info = s.execute_async(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.tolvar.postMessage({cmd: 'build_info', args: {}}).then((t) => done(JSON.parse(t)));");
    ASSERT_TRUE(shown && info) << "the page could not be read";
    ASSERT_TRUE(info->contains("ok")) << *info;
    const auto& ok = (*info)["ok"];
    EXPECT_EQ(ok["version"], "0.1.0");
    EXPECT_EQ(ok["commit"].get<std::string>().size(), 40u);
    EXPECT_EQ(shown->get<std::string>(), "0.1.0 · " + ok["commit"].get<std::string>().substr(0, 12));

    // The state moves off "starting" once the report is published (ready, or
    // why start-up stopped on this machine).
    ASSERT_TRUE(s.wait_for(
        "const t = document.querySelector('[data-testid=startup-state]').textContent; return t !== '' && t !== 'starting';",
        30s));
    auto state = s.execute("return document.querySelector('[data-testid=startup-state]').textContent;");
    ASSERT_TRUE(state);
    std::printf("start-up state on the page: %s\n", state->get<std::string>().c_str());
    s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(s.screenshot(artifact_folder("ui") / "startup-page.png"));
}

}  // namespace
}  // namespace tolvar::testing
