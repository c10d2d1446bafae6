// The open-file and save-file dialogs the main page asks for, through the real
// window's bridge under Xvfb: the test seam's answers, the argument checks,
// the refused message box, and a real chooser that Escape cancels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "inference/subprocess.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FileDialog : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    WebDriverSession::Options options(std::optional<std::string> pick) {
        auto o = options_with_data_home(home.path());
        if (pick) o.env["TOLVAR_TEST_PICK"] = *pick;
        return o;
    }
    TempDir home;
};

TEST_F(FileDialog, TheSeamAnswersEachDialogAndBadArgumentsAreRefused) {
    const std::string picked = (home / "notes.txt").string();
    const std::string folder = (home / "Notes").string();
    auto o = options(picked);
    o.env["TOLVAR_TEST_PICK_FOLDER"] = folder;
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    const json filters = json::array({{{"name", "Text"}, {"extensions", json::array({"txt", "md"})}}});
    EXPECT_EQ(call_bridge(s, "plugin:dialog|open", {{"options", {{"title", "Remember a document"}, {"filters", filters}}}}),
              json({{"ok", picked}}));
    EXPECT_EQ(call_bridge(s, "plugin:dialog|open", {{"options", {{"multiple", true}}}}), json({{"ok", json::array({picked})}}));
    EXPECT_EQ(call_bridge(s, "plugin:dialog|save", {{"options", {{"defaultPath", "tolvar-log.txt"}}}}),
              json({{"ok", picked}}));
    EXPECT_EQ(call_bridge(s, "plugin:dialog|save", json::object()), json({{"ok", picked}})) << "options may be left out";
    // A folder dialog has its own answer; the other dialogs keep theirs.
    EXPECT_EQ(call_bridge(s, "plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Choose a folder"}}}}),
              json({{"ok", folder}}));
    EXPECT_EQ(call_bridge(s, "plugin:dialog|save", {{"options", {{"directory", true}}}}), json({{"ok", picked}}));

    EXPECT_EQ(call_bridge(s, "plugin:dialog|message", {{"message", "hello"}}),
              json({{"err", "Command plugin:dialog|message not allowed by ACL"}}));
    auto bad = call_bridge(s, "plugin:dialog|open", {{"options", {{"filters", "txt"}}}});
    ASSERT_TRUE(bad.contains("err")) << bad.dump();
    EXPECT_TRUE(bad["err"].get<std::string>().starts_with("invalid args for command plugin:dialog|open: "))
        << bad.dump();
    bad = call_bridge(s, "plugin:dialog|save", {{"options", {{"filters", json::array({{{"name", "Text"}}})}}}});
    EXPECT_TRUE(bad.contains("err")) << "a filter without extensions: " << bad.dump();
}

TEST_F(FileDialog, AnEmptySeamIsACancel) {
    WebDriverSession s(options(std::string()));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    EXPECT_EQ(call_bridge(s, "plugin:dialog|open", json::object()), json({{"ok", nullptr}}));
    EXPECT_EQ(call_bridge(s, "plugin:dialog|save", json::object()), json({{"ok", nullptr}}));
}

// Opens the save chooser from the page and answers its X window's id.
std::string open_real_save(WebDriverSession& s, const std::string& title, const std::string& default_path) {
    auto started = s.execute(
        "window.__picked = undefined;"
        "window.webkit.messageHandlers.tolvar.postMessage({cmd: 'plugin:dialog|save', args: {options: "
        "{title: arguments[0], defaultPath: arguments[1]}}}).then(r => { window.__picked = JSON.parse(r); });"
        "return true;",
        json::array({title, default_path}));
    if (!started) return {};
    auto found = inference::subprocess::output_with_timeout({"xdotool", {"search", "--sync", "--name", title}}, 15s);
    if (!found || found->status != 0) return {};
    return found->stdout_text.substr(0, found->stdout_text.find('\n'));
}

bool press(const std::string& window, const std::string& key) {
    auto done = inference::subprocess::output_with_timeout(
        {"xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", key}}, 10s);
    return done && done->status == 0;
}

TEST_F(FileDialog, TheRealChooserAnswersWhatThePersonChoseOrNullWhenCancelled) {
    WebDriverSession s(options(std::nullopt));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));

    auto window = open_real_save(s, "Save the test receipt", "tolvar-receipt.pdf");
    ASSERT_FALSE(window.empty()) << "no chooser window came up";
    EXPECT_TRUE(s.execute("return window.__picked === undefined;").value_or(false)) << "answered while still open";
    ASSERT_TRUE(press(window, "Escape"));
    ASSERT_TRUE(s.wait_for("return window.__picked !== undefined", 10s));
    EXPECT_EQ(s.execute("return window.__picked;"), json({{"ok", nullptr}}));

    // The offered folder and name, accepted as they stand.
    const std::string place = (home / "tolvar-receipt.pdf").string();
    window = open_real_save(s, "Save the second receipt", place);
    ASSERT_FALSE(window.empty()) << "no chooser window came up";
    ASSERT_TRUE(press(window, "Return"));
    ASSERT_TRUE(s.wait_for("return window.__picked !== undefined", 10s));
    EXPECT_EQ(s.execute("return window.__picked;"), json({{"ok", place}}));
}

}  // namespace
}  // namespace tolvar::testing
