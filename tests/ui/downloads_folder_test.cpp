// The Downloads folder the main page asks the window for, through the real
// window's bridge under Xvfb, as the desktop's user-dirs file names it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using nlohmann::json;

TEST(DownloadsFolderService, ThePageLearnsTheFolderTheUserDirsFileNames) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    const auto folder = home.path() / "Hämtade filer";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(home.path() / "config");
    write_file(home.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
    auto options = options_with_data_home(home.path());
    options.env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    EXPECT_EQ(call_bridge(s, "plugin:path|download_dir"), json({{"ok", folder.string()}}));
    EXPECT_EQ(call_bridge(s, "plugin:path|home_dir"), json({{"err", "Command plugin:path|home_dir not allowed by ACL"}}));
}

}  // namespace
}  // namespace tolvar::testing
