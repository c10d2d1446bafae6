// Quick capture in the real app on the X display: a real key grab pressed
// with xdotool, the clipboard filled by xclip, captures read on the page's
// channel over the command socket.
#include <cstdio>
#include <thread>

#include <fmt/core.h>

#include "fixture.h"
#include "x_client.h"
#include "quick_capture/capture.h"
#include "shell/global_shortcut.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t feed_channel = 5;

int shell(const std::string& command) { return std::system(command.c_str()); }

void copy_text(const std::string& text, const fs::path& dir) {
    write_file(dir / "clip.txt", text);
    ASSERT_EQ(shell(fmt::format("xclip -selection clipboard -i '{}' >/dev/null 2>&1", (dir / "clip.txt").string())), 0);
}

class QuickCapture : public RunningApp {
protected:
    void start_with_capture() {
        start();
        auto reply = ok("settings_set", {{"patch", {{"quickCapture", true}}}});
        ASSERT_EQ(reply["quickCaptureBlocked"], false) << app->output();
        EXPECT_EQ(ok("quick_capture_events", {{"onEvent", fmt::format("__CHANNEL__:{}", feed_channel)}}), nullptr);
    }

    void press() { ASSERT_EQ(shell("xdotool key --clearmodifiers ctrl+shift+m"), 0); }

    // The captures on a channel (its end mark left out).
    std::vector<json::Value> captures(std::uint32_t channel) {
        std::vector<json::Value> out;
        for (const auto& frame : client->frames(channel))
            if (frame.contains("message")) out.push_back(frame["message"]);
        return out;
    }

    // The captures that arrived after the first `seen`, within the time
    // (calls keep the socket read).
    std::vector<json::Value> captures_after(std::size_t seen, std::chrono::milliseconds limit,
                                            std::uint32_t channel = feed_channel) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && captures(channel).size() <= seen) {
            client->call("current_pid");
            std::this_thread::sleep_for(20ms);
        }
        auto all = captures(channel);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end()};
    }

    // Whether the app's output comes to hold `text` past its first `from`
    // characters, within the time.
    bool output_shows(std::size_t from, const std::string& text, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (app->output().find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The quick-ask keys pressed reach the app as that registered text.
    void expect_press_reaches(const std::string& keys, const std::string& registered) {
        const auto before = app->output().size();
        ASSERT_EQ(shell("xdotool key --clearmodifiers " + keys), 0);
        EXPECT_TRUE(output_shows(before, "[shortcut] recorded pressed " + registered + "\n"))
            << keys << " did not reach the app as " << registered << ":\n" << app->output().substr(before);
    }
};

TEST(ShortcutText, ConvertsToXAcceleratorsOrRefuses) {
    struct Case {
        const char* text;
        std::optional<std::string> accel;
    };
    const Case cases[] = {
        {"CommandOrControl+Shift+M", "<Control><Shift>m"},
        {"Alt+Space", "<Alt>space"},
        {" alt + shift + F12 ", "<Alt><Shift>F12"},
        {"Super+Enter", "<Super>Return"},
        {"Ctrl+Cmd+K", "<Control>k"},
        {"Alt", std::nullopt},
        {"M", std::nullopt},
        {"Alt+Hyper+M", std::nullopt},
        {"Alt+M+N", std::nullopt},
        {"Alt+F25", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::shortcut_accelerator(c.text), c.accel) << c.text;
    EXPECT_TRUE(shell::same_shortcut("CommandOrControl+Shift+M", "shift+ctrl+m"));
    EXPECT_FALSE(shell::same_shortcut("CommandOrControl+Shift+M", "Alt+Space"));
    EXPECT_FALSE(shell::same_shortcut("nonsense", "nonsense"));
}

TEST(CaptureText, TrimsUnicodeWhiteSpaceAndCutsByCharacters) {
    EXPECT_EQ(quick_capture::capture_text("  hello  "), "hello");
    EXPECT_EQ(quick_capture::capture_text("\u3000\u00a0hello\n\t\u2003"), "hello");
    EXPECT_EQ(quick_capture::capture_text(" \n\u3000 "), std::nullopt);
    std::string wide;
    for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";  // é, two bytes each
    EXPECT_EQ(quick_capture::capture_text(wide)->size(), 4000u);
}

TEST_F(QuickCapture, APressSendsTheTrimmedClipboardTextAndAnImageAsNull) {
    start_with_capture();
    copy_text("  hello  ", work.path());
    press();
    auto got = captures_after(0, 5s);
    ASSERT_EQ(got.size(), 1u) << app->output();
    EXPECT_EQ(got[0], (json::Value{{"text", "hello"}}));

    // An image only: a capture with no text.
    const fs::path png = work / "dot.png";
    ASSERT_EQ(shell(fmt::format("printf '\\211PNG\\r\\n\\032\\n' > '{}' && xclip -selection clipboard -t image/png -i '{}' >/dev/null 2>&1",
                                png.string(), png.string())),
              0);
    press();
    got = captures_after(1, 5s);
    ASSERT_EQ(got.size(), 1u) << app->output();
    EXPECT_EQ(got[0], (json::Value{{"text", nullptr}}));

    // A second subscription takes the feed over.
    ok("quick_capture_events", {{"onEvent", "__CHANNEL__:6"}});
    copy_text("second", work.path());
    press();
    got = captures_after(0, 5s, 6);
    ASSERT_EQ(got.size(), 1u) << app->output();
    EXPECT_EQ(got[0], (json::Value{{"text", "second"}}));
    EXPECT_EQ(captures(feed_channel).size(), 2u) << "the first channel gets no more";
}

TEST_F(QuickCapture, TheQuickAskShortcutGoesToQuickAskNotTheClipboard) {
    start_with_capture();
    auto reply = ok("settings_set", {{"patch", {{"quickAsk", true}, {"quickAskAccel", "Alt+Space"}}}});
    ASSERT_EQ(reply["quickAskBlocked"], false) << app->output();
    copy_text("not for quick ask", work.path());
    ASSERT_EQ(shell("xdotool key --clearmodifiers alt+space"), 0);
    EXPECT_TRUE(captures_after(0, 1500ms).empty());
    // The terms were never accepted here, so quick ask stays shut too.
    EXPECT_NE(std::system("xdotool search --onlyvisible --name '^Ask Tolvar$' >/dev/null"), 0);
}

TEST_F(QuickCapture, WhileLockedAPressReadsAndSendsNothing) {
    start_with_capture();
    ok("app_lock_enable", {{"password", "correct horse"}});
    EXPECT_EQ(ok("app_lock_lock_now")["state"], "locked");
    copy_text("secret", work.path());
    press();
    EXPECT_TRUE(captures_after(0, 1500ms).empty());
    EXPECT_EQ(ok("app_lock_unlock", {{"password", "correct horse"}}), true);
    press();
    auto got = captures_after(0, 5s);
    ASSERT_EQ(got.size(), 1u) << app->output();
    EXPECT_EQ(got[0], (json::Value{{"text", "secret"}}));
}

TEST_F(QuickCapture, AShortcutAnotherProgramHoldsIsBlockedUntilItIsFree) {
    start();
    {
        HeldKey other;
        ASSERT_TRUE(other.held()) << "needs the X display";
        auto before = app->output().size();
        auto reply = ok("settings_set", {{"patch", {{"quickCapture", true}}}});
        EXPECT_EQ(reply["quickCaptureBlocked"], true);
        EXPECT_NE(app->output().find("quick capture hotkey: CommandOrControl+Shift+M is held by another program", before),
                  std::string::npos)
            << app->output();
        EXPECT_EQ(ok("settings_set", {{"patch", {{"quickCapture", false}}}})["quickCaptureBlocked"], false);
    }
    EXPECT_EQ(ok("settings_set", {{"patch", {{"quickCapture", true}}}})["quickCaptureBlocked"], false);
    ok("quick_capture_events", {{"onEvent", fmt::format("__CHANNEL__:{}", feed_channel)}});
    copy_text("free again", work.path());
    press();
    auto got = captures_after(0, 5s);
    ASSERT_EQ(got.size(), 1u) << app->output();
    EXPECT_EQ(got[0], (json::Value{{"text", "free again"}}));
}

// A changed quick-ask shortcut lets the old keys go before it takes the new
// ones: keys another program holds, or a key this keyboard lacks, leave none
// held, and the change shows as blocked saying which it was; once the keys
// are free the next patch takes them.
TEST_F(QuickCapture, AChangedQuickAskShortcutLetsTheOldOneGoAndSaysWhyTheNewIsRefused) {
    start();
    auto reply = ok("settings_set", {{"patch", {{"quickAsk", true}, {"quickAskAccel", "Alt+Space"}}}});
    ASSERT_EQ(reply["quickAskBlocked"], false) << app->output();
    ASSERT_NO_FATAL_FAILURE(expect_press_reaches("alt+space", "Alt+Space"));
    {
        HeldKey other("k", 1 | 8);  // Shift and Alt
        ASSERT_TRUE(other.held()) << "needs the X display";
        struct Case {
            const char* keys;
            const char* reason;
        };
        // The test display's keyboard has no F24 key.
        for (const Case& c : {Case{"Alt+Shift+K", "is held by another program"}, Case{"Alt+F24", "has no key on this keyboard"}}) {
            SCOPED_TRACE(c.keys);
            const auto before = app->output().size();
            reply = ok("settings_set", {{"patch", {{"quickAskAccel", c.keys}}}});
            EXPECT_EQ(reply["quickAskBlocked"], true);
            EXPECT_EQ(reply["quickAskAccel"], c.keys);
            EXPECT_TRUE(output_shows(before, fmt::format("quick ask hotkey: {} {}\n", c.keys, c.reason))) << app->output().substr(before);
            HeldKey old_keys("space", 8);
            EXPECT_TRUE(old_keys.held()) << "Alt+Space was let go before the new keys were asked for";
        }
    }
    // The other program let go: the next patch takes the stored keys.
    reply = ok("settings_set", {{"patch", {{"quickAskAccel", "Alt+Shift+K"}}}});
    EXPECT_EQ(reply["quickAskBlocked"], false) << app->output();
    ASSERT_NO_FATAL_FAILURE(expect_press_reaches("alt+shift+k", "Alt+Shift+K"));
    // The same keys written another way are held under the new text.
    reply = ok("settings_set", {{"patch", {{"quickAskAccel", "Shift+Alt+K"}}}});
    EXPECT_EQ(reply["quickAskBlocked"], false) << app->output();
    ASSERT_NO_FATAL_FAILURE(expect_press_reaches("alt+shift+k", "Shift+Alt+K"));
}

// A keyboard layout without the shortcut's key makes the held shortcut
// blocked, as no press can reach it, and one with the key makes it work
// again; quick capture's fixed keys alike.
TEST_F(QuickCapture, ALayoutWithoutTheShortcutsKeyShowsItBlockedUntilTheKeyIsBack) {
    start();
    ASSERT_EQ(shell("setxkbmap us"), 0);
    auto reply = ok("settings_set", {{"patch", {{"quickAsk", true}, {"quickAskAccel", "Alt+K"}, {"quickCapture", true}}}});
    ASSERT_EQ(reply["quickAskBlocked"], false) << app->output();
    ASSERT_EQ(reply["quickCaptureBlocked"], false) << app->output();
    // Whether both shortcuts come to show as blocked (or not) within the
    // time: the app hears of a new layout after the display has it.
    const auto both_become = [&](bool blocked) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto view = ok("settings_get");
            if (view["quickAskBlocked"] == blocked && view["quickCaptureBlocked"] == blocked) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    };
    const auto before = app->output().size();
    // A Cyrillic layout has no key for the Latin k and m.
    ASSERT_EQ(shell("setxkbmap ru"), 0);
    EXPECT_TRUE(both_become(true)) << app->output().substr(before);
    EXPECT_TRUE(output_shows(before, "global shortcut: Alt+K has no key on this keyboard\n")) << app->output().substr(before);
    ASSERT_EQ(shell("setxkbmap us"), 0);
    EXPECT_TRUE(both_become(false)) << app->output().substr(before);
    ASSERT_NO_FATAL_FAILURE(expect_press_reaches("alt+k", "Alt+K"));
}

// Shortcuts turned on while the layout lacks their key are refused as
// having none, and once a layout brings the key back they are held and
// reached as a held shortcut whose key came back is; disabled while a
// refusal for a missing key stays blocked until the setting changes again.
TEST_F(QuickCapture, DISABLED_AShortcutTurnedOnWhileTheLayoutLacksItsKeyIsTakenOnceTheKeyIsBack) {
    start();
    ASSERT_EQ(shell("setxkbmap ru"), 0);
    const auto before = app->output().size();
    auto reply = ok("settings_set", {{"patch", {{"quickAsk", true}, {"quickAskAccel", "Alt+K"}, {"quickCapture", true}}}});
    EXPECT_EQ(reply["quickAskBlocked"], true);
    EXPECT_EQ(reply["quickCaptureBlocked"], true);
    EXPECT_TRUE(output_shows(before, "quick ask hotkey: Alt+K has no key on this keyboard\n")) << app->output().substr(before);
    ASSERT_EQ(shell("setxkbmap us"), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    json::Value view;
    while (std::chrono::steady_clock::now() < deadline) {
        view = ok("settings_get");
        if (view["quickAskBlocked"] == false && view["quickCaptureBlocked"] == false) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(view["quickAskBlocked"], false) << app->output().substr(before);
    EXPECT_EQ(view["quickCaptureBlocked"], false) << app->output().substr(before);
    ASSERT_NO_FATAL_FAILURE(expect_press_reaches("alt+k", "Alt+K"));
}

}  // namespace
}  // namespace tolvar::testing
