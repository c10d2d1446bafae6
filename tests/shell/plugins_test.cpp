#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/plugins.h"

namespace tolvar::shell::plugins {
namespace {

// The names later areas and the page's platform calls look plugins up by,
// in the order they are initialised: the framework's first, then the app's
// own nine, of which only the system model bridge has no setup hook.
TEST(Plugins, TheShellRegistersItsPluginsInOrder) {
    std::vector<std::string> framework, own, without_setup;
    for (const auto& p : registered()) {
        (p.origin == Origin::framework ? framework : own).emplace_back(p.name);
        if (p.origin == Origin::own && !p.setup) without_setup.emplace_back(p.name);
    }
    EXPECT_EQ(framework, (std::vector<std::string>{"clipboard-manager", "global-shortcut", "dialog", "fs", "notification"}));
    EXPECT_EQ(own, (std::vector<std::string>{"speech", "capture", "system_model", "biometric", "calendar", "sharing",
                                             "answer", "download-keepalive", "crash-exit"}));
    EXPECT_EQ(without_setup, std::vector<std::string>{"system_model"});
    ASSERT_NE(find("answer"), nullptr);
    EXPECT_EQ(find("answer")->origin, Origin::own);
    EXPECT_EQ(find("Answer"), nullptr);
    EXPECT_TRUE(initialise());
}

}  // namespace
}  // namespace tolvar::shell::plugins
