// Whether the web view composites with GL: only where a GPU render node is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "shell/rendering.h"
#include "support/temp_dir.h"

namespace tolvar::shell {
namespace {

constexpr const char* variable = "WEBKIT_DISABLE_COMPOSITING_MODE";

TEST(WebRendering, CompositingOffWithoutARenderNodeAndTheEnvironmentKept) {
    testing::TempDir dri;
    struct Case {
        const char* devices;  // names made in the folder, space-separated
        const char* preset;   // the variable before, or null
        const char* after;    // the variable after, or null
    };
    const Case cases[] = {
        {"", nullptr, "1"},
        {"card0", nullptr, "1"},             // a display controller draws nothing itself
        {"card0 renderD128", nullptr, nullptr},
        {"renderD129", nullptr, nullptr},
        {"", "0", "0"},                       // the person's own choice stands
        {"renderD128", "1", "1"},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        std::string names = c.devices;
        for (std::size_t at = 0; at < names.size();) {
            auto end = names.find(' ', at);
            if (end == std::string::npos) end = names.size();
            std::ofstream(folder.path() / names.substr(at, end - at));
            at = end + 1;
        }
        if (c.preset) ::setenv(variable, c.preset, 1);
        else ::unsetenv(variable);
        choose_web_rendering(folder.path());
        const char* now = std::getenv(variable);
        SCOPED_TRACE(std::string("devices '") + c.devices + "', preset " + (c.preset ? c.preset : "none"));
        if (c.after) {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, c.after);
        } else {
            EXPECT_EQ(now, nullptr);
        }
    }
    ::unsetenv(variable);
    EXPECT_FALSE(has_render_node(dri.path() / "missing")) << "no folder, no GPU";
}

}  // namespace
}  // namespace tolvar::shell
