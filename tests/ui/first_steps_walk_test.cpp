// What a person meets first in the real app under Xvfb, over WebDriver, at
// the window's default 1120×720: a file sent with a question stays on it and
// its Details say what the model was given, and a picture sent to a model
// that cannot see it says so before and after sending; the sheets close on Escape and
// give the focus back; the chat stays readable with the Why panel open; a
// long settings section scrolls in its own pane. Each state leaves a
// screenshot under build/test-artifacts/ui/first-steps-*.png, in English and
// Arabic.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/png_maker.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::first_steps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Types the text into whatever element has the focus, so callers focus the message box first. The
// string is walked byte by byte and each byte becomes a key of its own, so the text must be plain
// ASCII; an accented or Arabic letter would be split into broken pieces.
void press(WebDriverSession& s, const std::string& keys) {
    json list = json::array();
    for (char c : keys) {
        // WebDriver gives keys that print nothing a code point in the private use area: U+E007 is
        // Enter and U+E00C is Escape. The two control characters are mapped to these here, so a
        // test can write "\n" to send a message and "\x1b" to close a sheet.
        const std::string key = c == '\n' ? "\uE007" : c == '\x1b' ? "\uE00C" : std::string(1, c);
        // A down and an up for every character, so no key is still held when the next begins and a
        // doubled letter arrives as two presses.
        list.push_back({{"type", "keyDown"}, {"value", key}});
        list.push_back({{"type", "keyUp"}, {"value", key}});
    }
    // The whole list goes out as one action sequence of a single keyboard source, so the keys keep
    // their order. The command's result is dropped; a press that did nothing shows up in the wait
    // that follows it.
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
}

// Names the focused element for a failure message by the first of these that is not empty: its
// test id, its id, its tag. With nothing else focused, browsers report the body, so the answer is
// then "BODY".
std::string focused(WebDriverSession& s) {
    auto v = s.execute("const e = document.activeElement; return e?.dataset?.testid || e?.id || e?.tagName || '';");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Why each element the selector finds is hard to read: cut short, squeezed
// below the width, or sticking out of the box it belongs in; "" when none is.
std::string unreadable(WebDriverSession& s, const std::string& selector, int min_width = 0, const std::string& box = "") {
    // Boxes of zero width and height are skipped as not drawn, and a selector that finds nothing
    // also gives "", so the caller must know the element is on the page. Edges get one pixel of
    // slack for fractional layout. For example, in a box whose right edge is at 600, a button
    // ending at 600.8 passes and one ending at 602 is reported. Text cut with an ellipsis, or in
    // an element that scrolls sideways, does not count as cut short.
    auto v = s.execute(R"(
const [selector, minWidth, boxSelector] = arguments;
const out = [];
for (const e of document.querySelectorAll(selector)) {
  const r = e.getBoundingClientRect();
  if (!r.width && !r.height) continue;
  const name = (e.dataset.testid || e.className || e.tagName) + ' "' + (e.textContent || e.placeholder || '').trim().slice(0, 30) + '"';
  const style = getComputedStyle(e);
  if (e.scrollWidth > e.clientWidth + 1 && !['auto', 'scroll'].includes(style.overflowX) && style.textOverflow !== 'ellipsis') out.push(name + ' is cut short');
  if (r.right > innerWidth + 1 || r.left < -1) out.push(name + ' runs out of the window');
  if (r.width < minWidth) out.push(name + ' is ' + Math.round(r.width) + ' px wide');
  const b = boxSelector ? e.closest(boxSelector)?.getBoundingClientRect() : null;
  if (b && (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1)) out.push(name + ' sticks out of ' + boxSelector);
}
return out.join('; ');)", json::array({selector, min_width, box}));
    // A script that fails must not look like a clean result: callers compare with "", so the
    // fallback is a text that makes them fail.
    return v && v->is_string() ? v->get<std::string>() : std::string("no answer");
}

// Attaches a file through the plus menu's tray, by its path.
void attach(WebDriverSession& s, const fs::path& file) {
    // An ASSERT here only leaves this helper, not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(click(s, "[data-testid=composer-plus-btn]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=plus-attach]')", 5s));
    ASSERT_TRUE(click(s, "[data-testid=plus-attach]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=attach-path]')", 5s));
    // Setting a value from script fires no event, so the input event is sent by hand for the page
    // to hear of the path before the button is clicked.
    s.execute("const f = document.querySelector('[data-testid=attach-path]'); f.value = arguments[0];"
              " f.dispatchEvent(new Event('input', { bubbles: true })); return true;", json::array({file.string()}));
    ASSERT_TRUE(click(s, "[data-testid=attach-path-go]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-file]')", 10s)) << text_of(s, "[data-testid=attach-problem]");
}

// Each test gets its own fixture object and so its own two directories: chats, settings and
// imported models do not carry over from one test to the next. A test calls open() once, then
// page() for each screen and language it looks at.
class FirstSteps : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    // The tiny model as the default, answering from the engine's script.
    std::unique_ptr<WebDriverSession> open() {
        {
            // The inner block closes the stream, so the script is fully written to disk before the
            // session is started with its path.
            std::ofstream script(work.path() / "engine-script.txt");
            // The same answer twelve times over, so it makes no difference to a test which entry a
            // turn is given.
            for (int i = 0; i < 12; ++i) script << "The file says where your sister lives.\n---reply---\n";
        }
        // The data home and both engine variables belong to the options and must be set before the
        // session is built from them.
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = (work.path() / "engine-script.txt").string();
        auto s = std::make_unique<WebDriverSession>(o);
        // ASSERT macros cannot be used in a function that returns a value, so a failed step
        // records the failure and returns null; every test checks the pointer before using it.
        if (!s->ok()) {
            ADD_FAILURE() << s->error();
            return nullptr;
        }
        s->command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
        // The bridge is waited for first because the import and settings calls below go through
        // it; if it never comes, the chat screen is not waited for.
        if (!bridge_ready(*s) || !s->wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s)) {
            ADD_FAILURE() << "no chat screen";
            return nullptr;
        }
        // The import is given the path of a copy in this test's own directory, not that of the
        // model file the helper hands out.
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = call_bridge(*s, "models_import", {{"path", (work.path() / "tiny.gguf").string()}});
        if (!imported.contains("ok")) {
            ADD_FAILURE() << imported;
            return nullptr;
        }
        EXPECT_TRUE(call_bridge(*s, "models_set_default", {{"id", imported["ok"]["id"]}}).contains("ok"));
        // Both settings are stored before a test loads its first screen with page(), which reloads
        // the app.
        EXPECT_TRUE(call_bridge(*s, "settings_set", {{"patch", {{"onboardingDone", true}, {"chatFollowUps", false}}}}).contains("ok"));
        return s;
    }

    // Reloads the page on an address in a language and waits for it.
    static bool page(WebDriverSession& s, const std::string& lang, const std::string& hash, const std::string& ready) {
        // The language is stored before the reload because the page reads it from the settings
        // when it opens.
        if (!call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok")) return false;
        // A changed hash alone does not load a new document, hence the explicit reload. The mark
        // on window is lost with the old document, so finding it later means the reload never took
        // place.
        s.execute("window.__old = true; location.hash = arguments[0]; location.reload(); return true;", json::array({hash}));
        // All three conditions must hold at the same moment. Dumping the selector as JSON turns it
        // into a quoted script string, so quotes inside it cannot end it early. "ar" expects rtl,
        // and every other language is taken as ltr.
        const bool shown = s.wait_for("return " + page_let_in() + " && document.documentElement.dir === '" + std::string(lang == "ar" ? "rtl" : "ltr") +
                                          "' && !!document.querySelector(" + json(ready).dump() + ")",
                                      30s);
        // Which of the three never came: the new page, the language's direction (the page takes it
        // from the settings it reads after opening) or the element.
        if (!shown)
            ADD_FAILURE() << "the page did not show: "
                          << script_text(s, "return JSON.stringify({reloaded: !window.__old, dir: document.documentElement.dir,"
                                            " settingsRead: window.__tolvarTest?.settingsReady?.() ?? null, element: !!document.querySelector(" + json(ready).dump() + "),"
                                            " shell: !!document.querySelector('[data-testid=shell]')});");
        return shown;
    }

    // The app's data lives in home; the engine script, the model copy and the files to attach live
    // in work. The session is a local of the test body and is destroyed before these members, so
    // the app is done with the directories first.
    TempDir home;
    TempDir work;
};

// Asks the question once in English, then looks at the same stored message in both languages. Only
// the labels may change between the passes; the file and what was said of it must not.
TEST_F(FirstSteps, AFileSentWithAQuestionStaysOnItAndItsDetailsSayWhatTheModelWasGiven) {
    auto s = open();
    ASSERT_TRUE(s);
    const fs::path file = work.path() / "notes.txt";
    // The temporary stream closes at the end of this statement, so the file is complete when it is
    // attached.
    std::ofstream(file) << "My sister lives in Lyon.\n";
    ASSERT_TRUE(page(*s, "en", "#/chat", "[data-testid=composer]"));
    ASSERT_NO_FATAL_FAILURE(attach(*s, file));
    s->execute("document.getElementById('composer-message').focus(); return true;");
    press(*s, "Where does she live?\n");
    // No streaming message is also what the page shows before the answer starts, so the wait asks
    // for an assistant message with text in it as well.
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                            " !!document.querySelector('[data-testid=message-assistant] [data-testid=message-content]')?.textContent.trim()", 60s));

    const std::string chip = "[data-testid=message-user] [data-testid=message-file]";
    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        // Kept with the message: drawn again from the store after a reload.
        const std::string thread = s->execute("return location.hash;").value_or(json("#/chat")).get<std::string>();
        ASSERT_TRUE(page(*s, lang, thread, "[data-testid=message-user]"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('" + chip + "')", 10s)) << "the question shows no file";
        EXPECT_NE(text_of(*s, chip).find("notes.txt"), std::string::npos) << text_of(*s, chip);
        shot(*s, "first-steps-sent-file-" + lang);
        ASSERT_TRUE(click(*s, "[data-testid=message-user] [data-testid=more-actions]"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=menu-details]')", 5s));
        ASSERT_TRUE(click(*s, "[data-testid=menu-details]"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=message-details]')", 5s));
        // A script that gives no answer counts as true here, so it fails the check instead of
        // passing as "not empty".
        EXPECT_FALSE(s->execute("return !!document.querySelector('[data-testid=details-empty]');").value_or(json(true)).get<bool>())
            << text_of(*s, "[data-testid=message-details]");
        EXPECT_NE(text_of(*s, "[data-testid=details-list]").find(lang == "en" ? "notes.txt, all of it" : "notes.txt، كاملًا"), std::string::npos)
            << text_of(*s, "[data-testid=details-list]");
        shot(*s, "first-steps-sent-file-details-" + lang);
        press(*s, "\x1b");
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=message-details]')", 5s));
    }
}

// The tiny model has no projector: before sending the composer says it
// cannot see the picture; after, the picture says it was not given, Details
// say it was left out, and the card offers nothing this build cannot do.
TEST_F(FirstSteps, APictureForAModelThatCannotSeeItSaysSoBeforeAndAfterSending) {
    auto s = open();
    ASSERT_TRUE(s);
    const fs::path file = work.path() / "receipt.png";
    // Binary mode keeps the PNG's bytes as they are on platforms that translate line ends.
    std::ofstream(file, std::ios::binary) << square_png(64, true);
    ASSERT_TRUE(page(*s, "en", "#/chat", "[data-testid=composer]"));
    ASSERT_NO_FATAL_FAILURE(attach(*s, file));
    // Checked before anything is typed, so the notice has to come from attaching the picture
    // alone.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=composer-blind-pictures]')", 10s))
        << "nothing says the model cannot see the picture before sending";
    EXPECT_NE(text_of(*s, "[data-testid=composer-blind-pictures]").find("This model cannot see pictures."), std::string::npos)
        << text_of(*s, "[data-testid=composer-blind-pictures]");
    s->execute("document.getElementById('composer-message').focus(); return true;");
    press(*s, "What does the receipt say?\n");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                            " !!document.querySelector('[data-testid=message-assistant] [data-testid=message-content]')?.textContent.trim()", 60s));

    const std::string given = "[data-testid=message-user] [data-testid=picture-given]";
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('" + given + "')", 10s)) << "the sent picture does not say it was not given";
    EXPECT_EQ(text_of(*s, given), "The model was not given this picture.");
    EXPECT_FALSE(s->execute("return !!document.querySelector('[data-testid=picture-variation], [data-testid=picture-fill]');")
                     .value_or(json(true)).get<bool>())
        << "the card offers what this build cannot do";
    shot(*s, "first-steps-blind-picture-en");
    ASSERT_TRUE(click(*s, "[data-testid=message-user] [data-testid=more-actions]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=menu-details]')", 5s));
    ASSERT_TRUE(click(*s, "[data-testid=menu-details]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=details-list]')", 5s));
    const auto details = text_of(*s, "[data-testid=details-list]");
    EXPECT_NE(details.find("receipt.png: left out, the picture was not sent"), std::string::npos) << details;
    // "all of it" is how Details describe a file given whole, as the first test expects for
    // notes.txt, so it must not appear next to a picture that was left out.
    EXPECT_EQ(details.find("all of it"), std::string::npos) << details;
    shot(*s, "first-steps-blind-picture-details-en");
}

TEST_F(FirstSteps, SheetsCloseOnEscapeAndGiveTheFocusBack) {
    auto s = open();
    ASSERT_TRUE(s);
    struct Sheet {
        std::string name, hash, button, item, sheet;  // the button opens a menu whose item opens the sheet
    };
    // For the first row, the walk clicks composer-plus-btn, then plus-more in the menu, and
    // expects chat-more-sheet to open. After Escape the focus must be on composer-plus-btn again,
    // since the menu item was only a step on the way.
    const Sheet sheets[] = {{"more-options", "#/chat", "composer-plus-btn", "plus-more", "chat-more-sheet"},
                            {"get-to-know-me", "#/memory", "memory-more", "memory-more-interview", "interview-sheet"}};
    for (const std::string lang : {"en", "ar"})
        for (const Sheet& sheet : sheets) {
            SCOPED_TRACE(sheet.name + " " + lang);
            // The reload gives each pass a page with no sheet or menu left open, so a failed
            // EXPECT in one pass does not spoil the next.
            ASSERT_TRUE(page(*s, lang, sheet.hash, "[data-testid=" + sheet.button + "]"));
            ASSERT_TRUE(click(*s, "[data-testid=" + sheet.button + "]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=" + sheet.item + "]')", 5s));
            ASSERT_TRUE(click(*s, "[data-testid=" + sheet.item + "]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=" + sheet.sheet + "]')", 10s));
            // The sheet is in the document as soon as the wait ends but may still be moving; the
            // pause lets it settle before the screenshot and the key.
            std::this_thread::sleep_for(300ms);
            shot(*s, "first-steps-" + sheet.name + "-" + lang);
            press(*s, "\x1b");
            EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=" + sheet.sheet + "]')", 3s)) << "the sheet stayed open";
            EXPECT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === '" + sheet.button + "'", 3s)) << focused(*s);
            // The fallback is a JSON null, which never equals the expected address, so a failed
            // script fails the check.
            EXPECT_EQ(s->execute("return location.hash;").value_or(json()), sheet.hash) << "the Escape changed the page behind";
        }
}

TEST_F(FirstSteps, TheChatStaysReadableWithTheWhyPanelOpen) {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(page(*s, "en", "#/chat", "[data-testid=composer]"));
    s->execute("document.getElementById('composer-message').focus(); return true;");
    press(*s, "Please tell me where my sister lives these days\n");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=message-streaming]') && !!document.querySelector('[data-testid=why-answer]')", 60s));
    // The address of the chat just made is kept, so every size and language below reloads the same
    // answer without asking again.
    const std::string thread = s->execute("return location.hash;").value_or(json("#/chat")).get<std::string>();
    for (const auto& [width, height] : {std::pair{1120, 720}, std::pair{1920, 1080}}) {
        s->command("POST", "/window/rect", {{"width", width}, {"height", height}});
        for (const std::string lang : {"en", "ar"}) {
            SCOPED_TRACE(lang + " " + std::to_string(width));
            ASSERT_TRUE(page(*s, lang, thread, "[data-testid=why-answer]"));
            ASSERT_TRUE(click(*s, "[data-testid=why-answer]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=why-panel]')", 5s));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(unreadable(*s, "[data-testid=chat-bar-title]", 160), "");
            EXPECT_EQ(unreadable(*s, "#composer-message", 240), "");
            // The last argument adds the check against the box: each control is measured against
            // its nearest .composer-box ancestor, and one without such an ancestor skips that
            // part.
            EXPECT_EQ(unreadable(*s, ".composer-controls > *, .composer-controls button", 0, ".composer-box"), "");
            EXPECT_EQ(unreadable(*s, "[data-testid=why-panel], [data-testid=why-panel] p, [data-testid=why-panel] li"), "");
            // The model pill still names its model: whole, or cut with an ellipsis only past six letters' room.
            EXPECT_EQ(script_text(*s, "const n = document.querySelector('[data-testid=composer-model-name]');"
                                      " if (!n) return 'no model name';"
                                      " const shown = n.getBoundingClientRect().width, whole = n.scrollWidth, em = parseFloat(getComputedStyle(n).fontSize);"
                                      " return shown + 1 >= Math.min(whole, 6 * em) ? '' : 'the name shows ' + Math.round(shown) + ' of ' + whole + ' px';"),
                      "");
            shot(*s, "first-steps-why-panel-" + lang + "-" + std::to_string(width));
        }
    }
}

// Goes through three sections in two languages at two window sizes, twelve screens in all. Each is
// scrolled to its end, and then the frame around the pane must not have moved.
TEST_F(FirstSteps, ALongSettingsSectionScrollsInItsOwnPane) {
    auto s = open();
    ASSERT_TRUE(s);
    for (const auto& [width, height] : {std::pair{1120, 720}, std::pair{1920, 1080}}) {
        s->command("POST", "/window/rect", {{"width", width}, {"height", height}});
        for (const std::string section : {"models", "personalize", "privacy"})
        for (const std::string lang : {"en", "ar"}) {
            SCOPED_TRACE(section + " " + lang + " " + std::to_string(width));
            // Either element of the selector list is enough to call the page ready.
            ASSERT_TRUE(page(*s, lang, "#/settings/" + section, "[data-testid=settings-content], main"));
            std::this_thread::sleep_for(500ms);
            // The section scrolled as far as a wheel would take it.
            s->execute("for (const e of [document.scrollingElement, ...document.querySelectorAll('*')]) if (e.scrollHeight > e.clientHeight"
                       " && !e.closest('.settings-list-column')) e.scrollTop = 1e6; return true;");
            // Everything that can scroll, apart from the list of sections, has just been pushed to
            // its end; the pause lets the layout follow before it is measured.
            std::this_thread::sleep_for(200ms);
            // The document itself must not scroll, since only the pane inside it should. In a
            // window 720 px high, a page 760 px tall is reported as scrolling by 40, and a shell
            // ending at 700 as leaving a band of 20 px. The sidebar, list and shell are measured
            // only if present, and one pixel is allowed for rounding.
            auto v = s->execute(R"(
const out = [];
const page = document.scrollingElement;
if (page.scrollTop > 0 || page.scrollHeight > innerHeight + 1) out.push('the window scrolls by ' + (page.scrollHeight - innerHeight));
const nav = document.querySelector('nav');
if (nav) { const r = nav.getBoundingClientRect(); if (r.top < -1 || r.bottom < innerHeight - 1) out.push('the sidebar ends at ' + Math.round(r.bottom) + ' of ' + innerHeight); }
const list = document.querySelector('.settings-list-column');
if (list) { const r = list.getBoundingClientRect(); if (r.top < -1 || r.bottom > innerHeight + 1) out.push('the list of sections runs from ' + Math.round(r.top) + ' to ' + Math.round(r.bottom)); }
const shell = document.querySelector('.shell');
if (shell) { const r = shell.getBoundingClientRect(); if (r.bottom < innerHeight - 1) out.push('a band of ' + Math.round(innerHeight - r.bottom) + ' px under the shell'); }
return out.join('; ');)");
            EXPECT_EQ(v.value_or(json("no answer")), "");
            shot(*s, "first-steps-settings-" + section + "-" + lang + "-" + std::to_string(width));
        }
    }
}

}  // namespace
}  // namespace tolvar::testing::first_steps
