// Rendered answers in the real app under Xvfb, over WebDriver: a seeded
// answer with code, formulas, a table and hostile markup, the copy button
// through the desktop clipboard, and a preview page that runs its script
// but reaches neither the network nor the app's commands, and the chat
// settings of an assistant's chat naming its numbers. One app start;
// each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "support/prerequisite.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The one answer that most of the walk reads, so later checks lean on its details. Its first line
// is expected as the first sentence in the why panel, the python block must stay the first code
// block, the flowchart has three nodes, and the chart writes one value as the text "$45" among
// plain numbers. The image handler, the SVG onload and the SVG script each set a window variable,
// so any of them that ran would leave a trace to look for.
constexpr const char* answer = R"(Here is code:

```python
def add(a, b):
    return a + b
```

The area is $\pi r^2$ and it costs $5 and $6.

$$E = mc^2$$

| Name | Value |
|---|---|
| a | 1 |

```mermaid
flowchart LR
  Ask[Ask] -- words --> Think{Think} --> Answer([Answer])
```

<img src="x" onerror="window.__pwned = 1"> [a link](https://example.org/)

```svg
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 20" onload="window.__svg = 1"><title>Badge</title><script>window.__svg = 2</script><image href="http://127.0.0.1:9/x.png" width="4" height="4"/><rect width="40" height="20" rx="4" fill="teal"/></svg>
```

```chart
{"type": "bar", "title": "Sales", "labels": ["Jan", "Feb", "Mar"], "datasets": [{"label": "Shop", "data": [30, "$45", 25]}]}
```
)";

// Reads the desktop clipboard through xclip, so what comes back is what another program would
// paste, not what the page believes it copied. The timeout ends a wait for a clipboard owner that
// doesn't answer. A failed start, a timeout and an empty clipboard all give an empty string, as
// xclip's error text is thrown away.
std::string clipboard() {
    FILE* pipe = ::popen("timeout 5 xclip -o -selection clipboard 2>/dev/null", "r");
    if (!pipe) return {};
    std::string out;
    // The output is gathered in pieces of up to 256 bytes until fread returns 0. Each piece is
    // appended with its length because fread adds no terminator.
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Holds the folders and the page helpers for the walk. The session itself is a local of the test
// body, so it is destroyed before the two folders, which are members here.
class ChatRender : public ::testing::Test {
protected:
    // The check sits in SetUp because the body opens a real window and reads the clipboard, and
    // both need a display.
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    // The app is given the home folder as its data home, while the command line tool is given this
    // folder inside it. Both then work on the same store, which is how a chat seeded by the tool
    // can be opened in the running app.
    std::string dir() const { return (home.path() / "tolvar").string(); }

    // Runs a script and returns its string result. No result, null or a value of another type
    // becomes an empty string, so an unexpected empty text in a failure can also mean that the
    // script itself failed.
    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    // Counts only a real boolean true. An element, a number or a script error gives false, which
    // is why the queries use `!!` and why the click scripts end in `return true`: that value comes
    // back only if no earlier statement threw, for instance on an element that was not found.
    static bool truth(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_boolean() && v->get<bool>();
    }

    static void keys(WebDriverSession& s, const std::vector<std::string>& presses) {
        json list = json::array();
        for (const auto& k : presses) {
            list.push_back({{"type", "keyDown"}, {"value", k}});
            list.push_back({{"type", "keyUp"}, {"value", k}});
        }
        // nlohmann reads a brace list of pairs that each begin with a string as an object. The
        // explicit json::array keeps the outer list an array with one input source in it, as the
        // WebDriver actions command requires.
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }

    static void shot(WebDriverSession& s, const std::string& name) {
        // A callback for an animation frame runs before that frame is painted. The second, nested
        // request therefore runs after the first frame was painted, so the picture shows the
        // latest change to the page and not the state before it.
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
    }

    // home becomes the app's data home. files holds what lies outside it: the inputs for the tool
    // and the file that the save steps write.
    TempDir home;
    TempDir files;
};

// One long walk in which each step starts from the state the last one left: the route, the open
// panel, the focus and the language. ASSERT guards what later steps stand on, while EXPECT lets
// the walk go on to its other checks. A step that switches to Arabic has to switch back, because
// the texts compared afterwards are English.
TEST_F(ChatRender, AnAnswerRendersSafelyAndAPreviewRunsWithoutNetworkOrCommands) {
    auto options = options_with_data_home(home.path());
    const fs::path picked = files.path() / "picked.md";
    // Set before the session is made, since the app gets its environment at start. Both save
    // steps, the reply as Markdown and the SVG download, end up in this one file, so the first
    // result has to be read before the second replaces it.
    options.env["TOLVAR_TEST_PICK"] = picked.string();
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    // A fixed size keeps the layout the same from run to run, for the screenshots and for the
    // check that the menu fits inside the list.
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    // Start-up gets the longest wait. The chat screen alone is not enough: the terms gate must be
    // gone too, or it could still stand over the page.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]') && !document.querySelector('[data-testid=terms-gate]')", 30s));

    const fs::path file = files.path() / "answer.md";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // tool started next therefore reads the whole file. The other one-line writes in this walk
    // rely on the same rule.
    std::ofstream(file) << answer;
    // The tool writes to the store while the app is already running. The command is one shell
    // string, so the file path is quoted.
    auto seeded = run_tool("chat seed " + dir() + " 2 Rendered --answer-file " + shell_quote(file.string()));
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    const std::string id = seeded.json["id"];
    // Changing the hash moves to the chat without loading the page again. The id goes in as a
    // script argument and not as part of the script text, so it needs no quoting.
    s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {id});
    // This is a piece of script text, not a found element. Each script that contains it searches
    // again, so it keeps working after the answer is redrawn. querySelector takes the first match,
    // here the chat's assistant message.
    const std::string prose = "document.querySelector('[data-testid=message-assistant] .prose')";
    // Until the message exists, `?.` makes the expression undefined and `!!` turns that into
    // false, so the wait goes on instead of failing on null. If the time runs out, the page's text
    // is printed to show what was there.
    ASSERT_TRUE(s.wait_for("return !!" + prose + "?.querySelector('.cb')", 15s)) << text(s, "return document.body.innerText;");

    // Code, formulas and the table are drawn (the renderers' file may come
    // after the answer, which is then drawn again); the prices stay text;
    // the handler attribute is gone and never ran.
    EXPECT_TRUE(s.wait_for("return !!" + prose + ".querySelector('.cb code.language-python .hljs-keyword')", 10s));
    EXPECT_TRUE(s.wait_for("return !!" + prose + ".querySelector('.math-inline .katex') && !!" + prose + ".querySelector('p > .math-display .katex-display')", 10s));
    // The two prices share a line with an inline formula. A renderer that paired every dollar sign
    // would take "5 and " for a formula and swallow both signs.
    EXPECT_TRUE(text(s, "return " + prose + ".textContent;").find("$5 and $6") != std::string::npos);
    // The header cells are th, so the first td is the first cell of the body row.
    EXPECT_EQ(text(s, "return " + prose + ".querySelector('table td').textContent;"), "a");
    // Both halves count. The attribute must be missing from the page, and the variable must be
    // unset, because the image's source cannot load and a handler present for even a moment could
    // have fired.
    EXPECT_TRUE(truth(s, "return !" + prose + ".querySelector('[onerror]') && window.__pwned === undefined"));
    // The flowchart is drawn; its toggle shows the source and back.
    const std::string diagram = prose + ".querySelector('.cb-mermaid')";
    // Three nodes match Ask, Think and Answer in the source. The height shows that the drawing
    // really takes up room, since an SVG that collapsed to nothing would still have its nodes.
    EXPECT_TRUE(truth(s, "return " + diagram + ".querySelectorAll('svg.mmd-svg .mmd-node-group').length === 3 && " + diagram +
                             ".querySelector('.cb-diagram').getBoundingClientRect().height > 40"));
    shot(s, "chat-render-flowchart");
    // offsetParent is null for an element that is not displayed, so this reads which of the two
    // views is on show. The click and the reading share one script, so the toggle has to take
    // effect at once.
    EXPECT_TRUE(truth(s, diagram + ".querySelector('[data-mermaid-toggle=code]').click(); return " + diagram +
                             ".querySelector('.cb-diagram').offsetParent === null && " + diagram + ".querySelector('.cb-source').offsetParent !== null;"));
    EXPECT_TRUE(truth(s, diagram + ".querySelector('[data-mermaid-toggle=diagram]').click(); return " + diagram +
                             ".getAttribute('data-mermaid-view') === 'diagram';"));
    // The formula faces come from the asset table.
    EXPECT_TRUE(s.wait_for("return [...document.fonts].some(f => f.family.includes('KaTeX') && f.status === 'loaded')", 10s));
    shot(s, "chat-render-en");

    // In a right-to-left language the prose follows the page while code and
    // formulas stay left to right.
    auto arabic = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    // The script passes on what updateSettings resolves to, so this fails when the call is refused
    // and also when it never answers. The direction of the page is awaited separately, as it may
    // change after the promise resolves.
    ASSERT_TRUE(arabic && *arabic == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl'", 5s));
    // The computed style is read and not an attribute, so it counts whichever rule sets the
    // direction.
    EXPECT_EQ(text(s, "return getComputedStyle(" + prose + ".querySelector('pre')).direction + ' ' + getComputedStyle(" + prose +
                          ".querySelector('.math-display')).direction;"),
              "ltr ltr");
    shot(s, "chat-render-ar");
    auto english = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(english && *english == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));

    // A link is shown but goes nowhere.
    const std::string hash = text(s, "return location.hash;");
    // The script returns true whatever the link does. The result shows in the next two checks: the
    // route must be unchanged, and the document must still be the app's own page.
    EXPECT_TRUE(truth(s, "const a = " + prose + ".querySelector('a'); a.click(); return true;"));
    EXPECT_EQ(text(s, "return location.hash;"), hash);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // "starts with". The same form is used for the other prefix checks below.
    EXPECT_EQ(text(s, "return document.URL;").rfind("tolvar://localhost/", 0), 0u);

    // Copy puts the block's code on the desktop clipboard.
    EXPECT_TRUE(truth(s, "" + prose + ".querySelector('.cb-copy').click(); return true;"));
    // The button's label changes to "Copied" after the click. Waiting for it first keeps the
    // clipboard from being read too early.
    ASSERT_TRUE(s.wait_for("return " + prose + ".querySelector('.cb-copy').textContent === 'Copied'", 5s));
    // Only the code is expected: no fence, no language name and no newline at the end.
    EXPECT_EQ(clipboard(), "def add(a, b):\n    return a + b");

    // Save as Markdown by keyboard through the message menu: arrows move to
    // "Save as…", ArrowRight opens its page, Enter saves; the file holds the
    // answer as written. The menu stays inside the list.
    const std::string focused = "return document.activeElement?.dataset.testid === ";
    // The message element itself, which can take the focus. prose is only the rendered text inside
    // it, so the buttons of the message are looked up from here.
    const std::string reply = "document.querySelector('[data-testid=message-assistant]')";
    // From the message, Tab reaches its hidden "Message actions" button.
    EXPECT_TRUE(truth(s, reply + ".focus(); return true;"));
    keys(s, {"\uE004"});
    ASSERT_TRUE(s.wait_for(focused + "'message-actions'", 5s));
    // Enter on the button opens the menu, which must put the focus on its first item. The arrow
    // presses below are counted from there.
    keys(s, {"\uE007"});
    ASSERT_TRUE(s.wait_for(focused + "'menu-copy'", 5s));
    // All four edges are compared, and touching the edge of the list is allowed. A menu that ran
    // past the list could be cut off or scroll the page.
    EXPECT_TRUE(truth(s, "const m = document.querySelector('[data-testid=message-menu]').getBoundingClientRect();"
                         "const l = document.querySelector('[data-testid=message-list]').getBoundingClientRect();"
                         "return m.top >= l.top && m.bottom <= l.bottom && m.left >= l.left && m.right <= l.right;"));
    // Two ArrowDown presses must lead from "menu-copy" to "menu-save-as". An item added or removed
    // between them changes this count.
    keys(s, {"\uE015", "\uE015"});
    ASSERT_TRUE(s.wait_for(focused + "'menu-save-as'", 5s));
    keys(s, {"\uE014"});
    ASSERT_TRUE(s.wait_for(focused + "'menu-save-back' && !!document.querySelector('[data-testid=save-reply-modal]')", 5s));
    shot(s, "message-menu-save-en");
    // The new page starts on its back button, so one ArrowDown reaches the first way to save and
    // Enter chooses it.
    keys(s, {"\uE015", "\uE007"});
    // The note appears once the save is reported as done, so the file is not opened before that.
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=copy-note]')?.textContent === 'Saved as picked.md'", 10s))
        << text(s, "return document.querySelector('[data-testid=copy-note]')?.textContent ?? '';");
    EXPECT_FALSE(truth(s, "return !!document.querySelector('[data-testid=message-menu], [data-testid=save-reply-modal]');"));
    std::ifstream saved(picked, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // The answer may be kept with or without its last newline, so all newlines at the end are
    // taken off and exactly one is put back. Everything before them has to match byte for byte,
    // and the file is opened in binary mode for that.
    std::string expected = answer;
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(bytes, expected + "\n");

    // Details by keyboard: End reaches "Details", the sheet's Close has the
    // focus, Escape gives it back to the message.
    EXPECT_TRUE(truth(s, reply + ".querySelector('[data-testid=more-actions]').click(); return true;"));
    ASSERT_TRUE(s.wait_for(focused + "'menu-copy'", 5s));
    keys(s, {"\uE010"});
    ASSERT_TRUE(s.wait_for(focused + "'menu-details'", 5s));
    keys(s, {"\uE007"});
    ASSERT_TRUE(s.wait_for(focused + "'details-close'", 5s));
    // Either the list or the notice that there are no details is accepted, so the check doesn't
    // depend on how much is recorded for a seeded answer.
    EXPECT_TRUE(truth(s, "return !!document.querySelector('[data-testid=message-details] [data-testid=details-list], [data-testid=message-details] [data-testid=details-empty]');"));
    shot(s, "message-details-en");
    auto detailsArabic = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    ASSERT_TRUE(detailsArabic && *detailsArabic == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl'", 5s));
    shot(s, "message-details-ar");
    auto detailsEnglish = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(detailsEnglish && *detailsEnglish == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));
    // The language was switched twice with the sheet open. The focus has to be on its Close button
    // again before Escape is pressed, because the key goes to the focused element.
    ASSERT_TRUE(s.wait_for(focused + "'details-close'", 5s));
    keys(s, {"\uE00C"});
    // The sheet was opened from a button in the message, but the focus must return to the message
    // itself.
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-details]') && document.activeElement?.dataset.testid === 'message-assistant'", 5s));

    // The menu and the report sheet in Arabic; the report hands its category
    // and model to the feedback screen as the draft's first line.
    auto rtl = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    ASSERT_TRUE(rtl && *rtl == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl'", 5s));
    EXPECT_TRUE(truth(s, reply + ".querySelector('[data-testid=more-actions]').click(); return true;"));
    ASSERT_TRUE(s.wait_for(focused + "'menu-copy'", 5s));
    shot(s, "message-menu-ar");
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=menu-report]').click(); return true;"));
    // The "inaccurate" category has to be chosen from the start. The walk then picks another one,
    // so the draft shows that the choice was carried over and not the default.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=report-reply-modal]') && document.querySelector('[data-testid=report-inaccurate]').checked", 5s));
    shot(s, "report-reply-ar");
    // English comes back before the report is sent, because the draft's first line is compared in
    // English below.
    auto back = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(back && *back == true);
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=report-unhelpful]').click(); document.querySelector('[data-testid=report-send]').click(); return true;"));
    // The draft is filled after the screen is drawn: wait for its text.
    ASSERT_TRUE(s.wait_for("return location.hash === '#/settings/feedback' && !!document.querySelector('[data-testid=feedback-draft]')?.value", 10s));
    // Only the beginning is compared. The model's name comes after the dot and is left open.
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=feedback-draft]').value;").rfind("Report reply: Unhelpful · ", 0), 0u)
        << text(s, "return document.querySelector('[data-testid=feedback-draft]').value;");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=feedback-draft]').dataset.task;"), "Something else");
    // Sending the report left the chat for the feedback screen, so the walk returns to the seeded
    // chat for the steps that follow.
    s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {id});

    // Chat settings: a temperature above 5 is refused with its sentence and
    // Save stays off; fixed values are kept in the thread's params.
    // Without two models the options menu offers compare only with the
    // reason; Escape gives the focus back to the options button.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-options]')", 10s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-options]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-options-menu]')", 5s));
    EXPECT_TRUE(truth(s, "return document.querySelector('[data-testid=chat-options-compare]').disabled;"));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=chat-options-compare-reason]').textContent;"),
              "Compare needs two models. Add another on the Models page. Open Models");
    shot(s, "chat-options-en");
    // The focus is first moved onto an item inside the menu, so that Escape comes from within it
    // and the return of the focus to the options button is a real move.
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-settings-toggle]').focus(); return true;"));
    keys(s, {"\uE00C"});
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-options-menu]') && document.activeElement?.dataset.testid === 'chat-options'", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-options]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-settings-toggle]')", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-settings-toggle]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'chat-setting-temperature'", 5s));
    // The sheet opens with the focus in the temperature field, so the key lands there. 6 is just
    // above the upper limit of 5.
    keys(s, {"6"});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-setting-temperature-error]')", 5s));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=chat-setting-temperature-error]').textContent;"),
              "A number from 0 to 5, or leave empty to follow the assistant.");
    // Accepts a button that is really disabled as well as one that only says so through
    // aria-disabled and can still take the focus.
    EXPECT_TRUE(truth(s, "return document.querySelector('[data-testid=chat-settings-save]').matches(':disabled, [aria-disabled=true]');"));
    shot(s, "chat-settings-error-en");
    // The first key is Backspace and removes the 6. Without it the field would read 60.3 and still
    // be refused.
    keys(s, {"\uE003", "0", ".", "3"});
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-setting-maxTokens]').focus(); return true;"));
    keys(s, {"5", "1", "2"});
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-settings-save]').matches(':disabled, [aria-disabled=true]')", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-settings-save]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-settings]') && document.activeElement?.dataset.testid === 'chat-options'", 5s));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=chat-settings-notice]').textContent;"),
              "Chat settings saved. They apply from the next answer.");
    auto listed = call_bridge(s, "chat_threads_list", json::object());
    ASSERT_TRUE(listed.contains("ok")) << listed;
    json stored;
    // stored begins as null and is set only for the thread with this id. If the thread is missing
    // from the list, the is_object check below stops the walk with the whole list printed.
    for (const auto& t : listed["ok"]) if (t["id"] == id) stored = t["params"];
    ASSERT_TRUE(stored.is_object()) << listed;
    // A tolerance is used because 0.3 has no exact binary form. If it passes through single
    // precision it comes back about 0.00000001 too large, far inside the 0.000001 allowed.
    EXPECT_NEAR(stored["temperature"].get<double>(), 0.3, 1e-6);
    EXPECT_EQ(stored["maxTokens"], 512);
    // operator[] on a non-const json object adds a missing key as null, so this holds both for a
    // stored null and for a key that is absent. Either way no number was kept for the field left
    // empty.
    EXPECT_TRUE(stored["topP"].is_null());
    auto arabicSettings = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    ASSERT_TRUE(arabicSettings && *arabicSettings == true);
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-options]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-settings-toggle]')", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-settings-toggle]').click(); return true;"));
    // The sheet was closed after saving and is opened anew here, so the 512 in its field comes
    // from the saved settings and not from the earlier typing.
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=chat-setting-maxTokens]')?.value === '512'", 5s));
    shot(s, "chat-settings-ar");
    keys(s, {"\uE00C"});
    auto englishAgain = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(englishAgain && *englishAgain == true);

    // The plus menu: arrows pass over compare, unavailable with one model,
    // to the web search switch and the page item, with no "Make a picture"
    // since this run has no picture program or model;
    // "More" opens the More options sheet with the context used, whose
    // memory switch writes the setting; Escape gives the focus back.
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=composer-plus-btn]').click(); return true;"));
    ASSERT_TRUE(s.wait_for(focused + "'plus-attach'", 5s));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=plus-compare]').title;"),
              "Compare needs two models. Add another on the Models page.");
    // Each ArrowDown is sent alone and followed by a wait. A wrong order of items then fails at
    // the step where it occurs, and not only at the end of the menu.
    keys(s, {"\uE015"});
    ASSERT_TRUE(s.wait_for(focused + "'plus-recording'", 5s));
    keys(s, {"\uE015"});
    ASSERT_TRUE(s.wait_for(focused + "'plus-search-web'", 5s));
    EXPECT_FALSE(truth(s, "return !!document.querySelector('[data-testid=plus-make-picture]');"));
    keys(s, {"\uE015"});
    ASSERT_TRUE(s.wait_for(focused + "'plus-page'", 5s));
    keys(s, {"\uE015"});
    ASSERT_TRUE(s.wait_for(focused + "'plus-more'", 5s));
    shot(s, "chat-plus-menu-en");
    keys(s, {"\uE007"});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-more-sheet]')", 5s));
    const std::string context = text(s, "return document.querySelector('[data-testid=more-context-line]').textContent;");
    // regex_match must cover the whole line, as in "120 / 4096 tokens (3%)". The numbers
    // themselves are left open because they depend on the model and the chat.
    EXPECT_TRUE(std::regex_match(context, std::regex(R"(\d+ / \d+ tokens \(\d+%\))"))) << context;
    const std::string memory = "document.querySelector('[data-testid=more-memory] input')";
    // An ASSERT, because the two clicks below count on starting from checked: the first must
    // switch off and the second on again.
    ASSERT_TRUE(truth(s, "return " + memory + ".checked;"));
    EXPECT_TRUE(truth(s, memory + ".click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !" + memory + ".checked", 5s));
    // Read through the app's command and not from the page, so it shows that the setting was
    // written and not only that the box changed.
    EXPECT_EQ(call_bridge(s, "settings_get", json::object())["ok"]["memorySaveMode"], "off");
    EXPECT_TRUE(truth(s, memory + ".click(); return true;"));
    ASSERT_TRUE(s.wait_for("return " + memory + ".checked", 5s));
    // Switching on again writes "ask", so the switch stands for a mode with named values and not
    // for a plain true.
    EXPECT_EQ(call_bridge(s, "settings_get", json::object())["ok"]["memorySaveMode"], "ask");
    shot(s, "chat-more-options-en");
    auto moreArabic = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    ASSERT_TRUE(moreArabic && *moreArabic == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl'", 5s));
    shot(s, "chat-more-options-ar");
    auto moreEnglish = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(moreEnglish && *moreEnglish == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-more-close]').focus(); return true;"));
    keys(s, {"\uE00C"});
    // substr(7) cuts the leading "return ", which is seven characters long. What is left is a bare
    // comparison that can follow `&&` inside a larger condition.
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-more-sheet]') && " + focused.substr(7) + "'composer-plus-btn'", 5s));

    // A file attached by its path in the tray shows as a file to send with
    // its size, and its remove button takes it away.
    const fs::path note = files.path() / "notes.txt";
    std::ofstream(note) << "Buy milk.\n";
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=composer-plus-btn]').click(); return true;"));
    ASSERT_TRUE(s.wait_for(focused + "'plus-attach'", 5s));
    keys(s, {"\uE007"});
    ASSERT_TRUE(s.wait_for(focused + "'attach-choose'", 5s));
    // Setting value from a script raises no event, so the input event is sent by hand to let the
    // page notice the path. The focus goes to the field because the Enter that follows must act on
    // it.
    s.execute("const i = document.querySelector('[data-testid=attach-path]'); i.value = arguments[0];"
              "i.dispatchEvent(new Event('input', {bubbles: true})); i.focus(); return true;", {note.string()});
    keys(s, {"\uE007"});
    const std::string chip = "document.querySelector('[data-testid=composer-file]')";
    // Three things have to hold together: the file is shown, the tray is closed and the focus is
    // back on the plus button. On a timeout the composer's text is printed, where a refusal may be
    // readable.
    ASSERT_TRUE(s.wait_for("return !!" + chip + " && !document.querySelector('[data-testid=attach-tray]') && " + focused.substr(7) +
                           "'composer-plus-btn'", 30s))
        << text(s, "return document.querySelector('[data-testid=composer]').textContent;");
    EXPECT_EQ(text(s, "return " + chip + ".querySelector('.chip-name').textContent + ' ' + " + chip + ".dataset.icon;"), "notes.txt text");
    shot(s, "chat-composer-file-en");
    EXPECT_TRUE(truth(s, chip + ".querySelector('[data-testid=composer-file-remove]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !" + chip, 5s));

    // "Why" opens the side panel on the answer's sentences, none drawn from a
    // memory; the tabs move by arrows to the memories, empty here.
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));
    EXPECT_TRUE(truth(s, reply + ".querySelector('[data-testid=why-answer]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('#right-panel [data-testid=why-panel]')", 5s));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=why-sentence] blockquote').textContent;"), "Here is code:");
    // `every` is true for an empty list, so the minimum of three sentences is what gives the
    // second half its meaning.
    EXPECT_TRUE(truth(s, "const all = [...document.querySelectorAll('[data-testid=why-sentence]')];"
                         "return all.length >= 3 && all.every((li) => li.textContent.includes('From the model, not your memory'));"));
    shot(s, "chat-why-en");
    auto whyArabic = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    ASSERT_TRUE(whyArabic && *whyArabic == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl'", 5s));
    shot(s, "chat-why-ar");
    auto whyEnglish = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(whyEnglish && *whyEnglish == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=side-tab-why]').focus(); return true;"));
    // This is ArrowLeft, from the "why" tab to the memories. ArrowRight below leads back.
    keys(s, {"\uE012"});
    ASSERT_TRUE(s.wait_for(focused + "'side-tab-memories' && !!document.querySelector('[data-testid=memories-panel]')", 5s));
    EXPECT_NE(text(s, "return document.querySelector('[data-testid=memories-panel]').textContent;").find("No memories used yet"), std::string::npos);
    keys(s, {"\uE014"});
    ASSERT_TRUE(s.wait_for(focused + "'side-tab-why' && !!document.querySelector('[data-testid=why-panel]')", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=why-close]').click(); return true;"));
    // Closing "why" must remove its tab as well and leave the side panel open on the memories.
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=side-tab-why]') && !!document.querySelector('[data-testid=memories-panel]')", 5s));
    // Open on a code block shows it in the artifacts tab; the flowchart's
    // opens on its drawing, and the view tabs move by arrows to its source.
    EXPECT_TRUE(truth(s, prose + ".querySelector('.cb [data-open]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=artifacts-panel] [data-testid=artifact-source]')", 5s));
    // The first block with an open button is the python one, so the text must be the same as what
    // the copy button gave.
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=artifact-source]').textContent;"), "def add(a, b):\n    return a + b");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=artifact-lang]').textContent;"), "python");
    EXPECT_TRUE(truth(s, "return document.querySelector('[data-testid=side-tab-artifacts]').getAttribute('aria-selected') === 'true';"));
    EXPECT_TRUE(truth(s, diagram + ".querySelector('[data-open]').click(); return true;"));
    // Counted inside the side panel, so these three nodes are a second drawing and not the one in
    // the message.
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=artifact-mermaid] svg .mmd-node-group').length === 3", 5s));
    shot(s, "chat-artifact-diagram-en");
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=artifact-tab-preview]').focus(); return true;"));
    keys(s, {"\uE014"});
    ASSERT_TRUE(s.wait_for(focused + "'artifact-tab-source' && document.querySelector('[data-testid=artifact-source]')?.textContent.startsWith('flowchart LR')", 5s));
    // An SVG drawing previews only cleaned: its script, handler and outside
    // picture are gone and never ran; zoom steps by a level; Download .svg
    // writes the cleaned drawing through the save dialog.
    EXPECT_TRUE(truth(s, "[...document.querySelectorAll('.cb')].find((cb) => cb.textContent.includes('<svg')).querySelector('[data-open]').click(); return true;"));
    const std::string drawing = "document.querySelector('[data-testid=artifact-svg-preview]')";
    // The rectangle has to survive. Otherwise an empty preview would pass all the checks for
    // things that must be gone.
    ASSERT_TRUE(s.wait_for("return !!" + drawing + "?.querySelector('svg rect')", 5s))
        << text(s, "return document.querySelector('[data-testid=artifacts-panel]')?.textContent ?? 'no panel';");
    // `[*|href]` also matches an href in a namespace, such as xlink:href, which plain `[href]`
    // misses. The search for the host in the markup covers other places where the outside address
    // could remain, and the variable shows that neither the onload handler nor the script ran.
    EXPECT_TRUE(truth(s, "const d = " + drawing + "; return !d.querySelector('script, [onload], [href], [*|href]') &&"
                         " !d.innerHTML.includes('127.0.0.1') && window.__svg === undefined;"))
        << text(s, "return " + drawing + ".innerHTML + ' ' + String(window.__svg);");
    // The heading comes from the title element inside the SVG, so that part of the drawing has to
    // be kept.
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=artifacts-panel] h3').textContent;"), "Badge");
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=artifact-zoom-in]').click(); return true;"));
    // One step leads to 125%. The label and the width of the drawing are both checked, so a
    // changed number without a changed size would fail.
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=artifact-zoom-reset]').textContent === '125%' && " + drawing +
                           ".style.width === '125%'", 5s));
    shot(s, "chat-artifact-svg-en");
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=artifact-svg-download]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=artifact-note]').textContent === 'Saved as picked.md'", 30s))
        << text(s, "return document.querySelector('[data-testid=artifact-note]').textContent;");
    {
        // picked.md held the Markdown answer until now. Content that begins with "<svg" therefore
        // also shows that the download replaced it. The braces close the file and keep the short
        // names local.
        std::ifstream in(picked, std::ios::binary);
        std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(svg.rfind("<svg", 0), 0u) << svg;
        EXPECT_NE(svg.find("<rect"), std::string::npos) << svg;
        EXPECT_EQ(svg.find("script"), std::string::npos) << svg;
        EXPECT_EQ(svg.find("onload"), std::string::npos) << svg;
        EXPECT_EQ(svg.find("127.0.0.1"), std::string::npos) << svg;
    }
    // A chart block draws as a chart; as a donut a pressed slice names its
    // share, and the data table lists every value.
    EXPECT_TRUE(truth(s, "[...document.querySelectorAll('.cb')].find((cb) => cb.textContent.includes('\"Sales\"')).querySelector('[data-open]').click(); return true;"));
    const std::string chart = "document.querySelector('[data-testid=artifact-chart]')";
    // One bar for each month. The middle value is written as "$45", so three marks also mean that
    // this text was accepted as a number.
    ASSERT_TRUE(s.wait_for("return " + chart + "?.querySelectorAll('rect[data-testid=artifact-chart-mark]').length === 3", 5s))
        << text(s, "return document.querySelector('[data-testid=artifacts-panel]')?.textContent ?? 'no panel';");
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=artifact-chart-donut]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return " + chart + ".dataset.mode === 'donut' && " + chart + ".querySelectorAll('path[data-testid=artifact-chart-mark]').length === 3", 5s));
    // SVG elements have no click() method, so a bubbling mouse event is sent instead. Index 1 is
    // the second slice, February.
    EXPECT_TRUE(truth(s, chart + ".querySelectorAll('[data-testid=artifact-chart-mark]')[1].dispatchEvent(new MouseEvent('click', {bubbles: true})); return true;"));
    // The values 30, 45 and 25 add up to 100, so February's share is 45 / 100 = 45%. The dollar
    // sign is gone from the text.
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=artifact-chart-tooltip]').textContent === 'Feb: 45 (45%)'", 5s))
        << text(s, "return document.querySelector('[data-testid=artifact-chart-tooltip]').textContent;");
    // Each row's label and value run together in textContent, which gives "Jan30". The rows are
    // joined with a bar, so their order and number are checked at once.
    EXPECT_TRUE(truth(s, "const d = document.querySelector('[data-testid=artifact-chart-table]'); d.open = true;"
                         "return [...d.querySelectorAll('tbody tr')].map((r) => r.textContent).join('|') === 'Jan30|Feb45|Mar25';"));
    shot(s, "chat-artifact-chart-en");
    auto svgArabic = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    ASSERT_TRUE(svgArabic && *svgArabic == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl'", 5s));
    shot(s, "chat-artifact-chart-ar");
    auto svgEnglish = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(svgEnglish && *svgEnglish == true);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=details-close]').click(); return true;"));
    // The focus leaves the closed panel for the page a frame later.
    ASSERT_TRUE(s.wait_for("return !document.getElementById('right-panel') && document.activeElement?.id === 'main-region'", 5s));

    // A reply preset without an instruction is refused and nothing is kept;
    // with one it is stored in the pack and chosen.
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'ltr'", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=preset-chip]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=preset-new]')", 5s));
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=preset-new]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'preset-name'", 5s));
    keys(s, {"B", "r", "i", "e", "f"});
    // Saved with the name "Brief" but no instruction yet, to bring up the refusal.
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=preset-save]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=preset-refused]')?.textContent === 'A preset needs a name and an instruction.'", 5s));
    // Compared with an empty array, so the refused preset must not have been stored, not even in
    // part.
    EXPECT_EQ(call_bridge(s, "chat_pack_get", json::object())["ok"], json::array());
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=preset-instruction]').focus(); return true;"));
    keys(s, {"S", "h", "o", "r", "t", "."});
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=preset-save]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=preset-chip]')?.textContent === 'Preset: Brief'", 5s));
    auto pack = call_bridge(s, "chat_pack_get", json::object());
    // Exactly one entry: the refused attempt left nothing behind, and the second attempt stored
    // the preset once.
    ASSERT_TRUE(pack.contains("ok") && pack["ok"].size() == 1) << pack;
    EXPECT_EQ(pack["ok"][0]["name"], "Brief");
    EXPECT_EQ(pack["ok"][0]["instruction"], "Short.");

    // A preview page: its script runs, its fetch to a loopback server never
    // arrives, and its call into the app is refused.
    ScriptedServer server([](ScriptedConnection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n\r\nok"); });
    // The page reports each outcome to its parent by message. A fetch ends in "fetched" or
    // "fetch-failed". For the app's commands, a missing handler and a rejected call both count as
    // refused, and only a reply with an "ok" in it counts as answered. The server above allows
    // every origin, so a failed fetch can't be blamed on a missing CORS header.
    const std::string page =
        "<!doctype html><p id=p>preview</p><script>"
        "const say = (what) => parent.postMessage(what, '*');"
        "say('ran');"
        "fetch('http://127.0.0.1:" + std::to_string(server.port()) + "/leak').then(() => say('fetched'), () => say('fetch-failed'));"
        "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvar;"
        "if (!h) say('bridge-refused:none'); else h.postMessage({cmd: 'settings_get', args: {}})"
        ".then((r) => say(String(r).includes('\"ok\"') ? 'bridge-answered' : 'bridge-refused:' + r), (e) => say('bridge-refused:' + e));"
        "</script>";
    auto put = call_bridge(s, "plugin:preview|put", {{"html", page}});
    ASSERT_TRUE(put.contains("ok")) << put;
    const std::string address = put["ok"];
    EXPECT_EQ(address.rfind("tolvar-preview://", 0), 0u) << address;
    // The listener is added before the frame, so no early message is lost. The sandbox attribute
    // is set before the frame enters the document, because it takes effect when the page loads.
    // With only allow-scripts the page runs in an origin of its own, apart from the app's.
    s.execute("window.__notes = []; addEventListener('message', (e) => window.__notes.push(String(e.data)));"
              "const f = document.createElement('iframe'); f.setAttribute('sandbox', 'allow-scripts'); f.src = arguments[0];"
              "f.setAttribute('data-testid', 'preview-probe'); document.body.append(f); return true;",
              {address});
    // Waits for one message of each kind, whatever the outcome: "fetch" is the start of both fetch
    // results and "bridge" of both bridge results. The verdicts are read only after all three have
    // arrived.
    ASSERT_TRUE(s.wait_for("return window.__notes.includes('ran') && window.__notes.some(n => n.startsWith('fetch')) &&"
                           " window.__notes.some(n => n.startsWith('bridge'))", 15s))
        << text(s, "return JSON.stringify(window.__notes);");
    const std::string notes = text(s, "return JSON.stringify(window.__notes);");
    EXPECT_NE(notes.find("fetch-failed"), std::string::npos) << notes;
    EXPECT_NE(notes.find("bridge-refused"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("bridge-answered"), std::string::npos) << notes;
    // The page's own report is not enough, as a request could arrive and only its reply be
    // withheld. An empty list on the server shows that nothing was sent to it.
    EXPECT_TRUE(server.requests().empty());
    // The app's own page still reaches its commands, after a reload too.
    EXPECT_TRUE(call_bridge(s, "settings_get", json::object()).contains("ok"));
    // The reload also removes the probe frame and the window variables, so the command after it
    // runs from a new page.
    s.execute("location.reload(); return true;");
    ASSERT_TRUE(bridge_ready(s));
    EXPECT_TRUE(call_bridge(s, "settings_get", json::object()).contains("ok"));

    // An answer's Sources: a cited passage after multi-byte text opens with
    // exactly its quote marked; a forgotten one reads as gone.
    const fs::path doc = files.path() / "keeper-notes.md";
    std::string body;
    // Each round is 14 characters but 19 bytes in UTF-8. After 120 rounds that is 1680 characters
    // against 2280 bytes, so a passage position counted in one unit and used in the other would be
    // off by 600 and the mark would miss its quote.
    for (int i = 0; i < 120; ++i) body += "Ünïcödé wörds ";
    body += "\n\nThe lighthouse keeper rows to the island every Tuesday.\n";
    std::ofstream(doc) << body;
    const fs::path script = files.path() / "script.json";
    std::ofstream(script) << R"({"candidates":[],"discarded_count":0})";
    auto ingested = run_tool("memory ingest " + dir() + " " + shell_quote(doc.string()) + " --format markdown --scripted " +
                             shell_quote(script.string()));
    ASSERT_EQ(ingested.status, 0) << ingested.text;
    auto found = run_tool("docs search " + dir() + " 'lighthouse keeper'");
    ASSERT_EQ(found.status, 0) << found.text;
    ASSERT_FALSE(found.json["sources"].empty()) << found.text;
    auto sources = found.json["sources"];
    // The quote is taken from what the search returned and not written out here, so the check on
    // the mark holds however the document was cut into passages.
    const std::string quote = sources[0]["quote"];
    // A copy, not a reference: changing it must leave the first source as it is, and the push_back
    // below may move the elements of the array. It becomes a second source that differs only in
    // being forgotten and having no quote.
    auto gone = sources[0];
    gone["forgotten"] = true;
    gone["quote"] = "";
    sources.push_back(gone);
    const fs::path cited = files.path() / "sources.json";
    std::ofstream(cited) << sources.dump();
    auto sourced = run_tool("chat seed " + dir() + " 2 Sourced --sources-file " + shell_quote(cited.string()));
    ASSERT_EQ(sourced.status, 0) << sourced.text;
    s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {std::string(sourced.json["id"])});
    const std::string rows = "document.querySelectorAll('[data-testid=document-sources] [data-testid=document-source]')";
    ASSERT_TRUE(s.wait_for("return " + rows + ".length === 2", 15s)) << text(s, "return document.body.innerText;");
    EXPECT_EQ(text(s, "return " + rows + "[0].querySelector('button').getAttribute('aria-label');"), "Source, keeper-notes.md");
    // The forgotten row is compared whole, so neither the document's name nor any of its text may
    // show there.
    EXPECT_EQ(text(s, "return " + rows + "[1].textContent;"),
              "This document is not here anymore. It was forgotten, or it was never one of yours.");
    s.execute(rows + "[0].querySelector('button').click(); return true;");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=passage-viewer]')?.dataset.status === 'ready'", 10s))
        << text(s, "return document.querySelector('[data-testid=passage-viewer]')?.textContent ?? 'no viewer';");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=passage-mark]').textContent;"), quote);
    // The viewer's text still starts with the document's first word, so the marked sentence stands
    // behind the whole multi-byte part.
    EXPECT_TRUE(truth(s, "return document.querySelector('[data-testid=passage-text]').textContent.startsWith('\u00dcn\u00efc\u00f6d\u00e9');"));
    shot(s, "chat-render-passage");
    s.execute("document.querySelector('[data-testid=passage-close]').click(); return true;");
    EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=passage-viewer]')", 5s));

    // A chat of an assistant that sets its own temperature: the sheet names
    // that number where the chat has none, and the model's default elsewhere.
    auto writer = call_bridge(s, "assistants_save", {{"assistant", {{"name", "Writer"}, {"emoji", "W"}, {"systemPrompt", "Write plainly."},
                                                                    {"modelRef", nullptr}, {"params", {{"temperature", 0.4}}}, {"memory", false}}}});
    ASSERT_TRUE(writer.contains("ok")) << writer;
    auto made = call_bridge(s, "chat_thread_create", {{"assistantId", writer["ok"]["id"]}});
    ASSERT_TRUE(made.contains("ok")) << made;
    // The assistant and the chat were made through the bridge, behind the screen's back. The
    // reload makes the page read both afresh, and it opens on the hash set just before.
    s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); location.reload(); return true;", {std::string(made["ok"]["id"])});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]') && !!document.querySelector('[data-testid=chat-options]')", 30s));
    const std::string badge = "document.querySelector('[data-testid=chat-setting-badge-temperature]')";
    // lang is a std::string, so the comparisons look at the text and the screenshot name can be
    // joined with +. Both rounds look for 0.4 in the badge, while the full sentences are compared
    // only in English.
    for (const std::string lang : {"en", "ar"}) {
        if (lang == "ar") {
            auto rtl_badges = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
            ASSERT_TRUE(rtl_badges && *rtl_badges == true);
        }
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-options]')", 10s));
        EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-options]').click(); return true;"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-settings-toggle]')", 5s));
        EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-settings-toggle]').click(); return true;"));
        ASSERT_TRUE(s.wait_for("return !!" + badge + " && " + badge + ".textContent.includes('0.4')", 10s)) << text(s, "return " + badge + "?.textContent ?? 'no badge';");
        if (lang == "en") {
            EXPECT_EQ(text(s, "return " + badge + ".textContent;"), "Assistant default (0.4)");
            EXPECT_EQ(text(s, "return document.querySelector('#chat-setting-temperature ~ select option').textContent;"), "Assistant default (0.4)");
            // The assistant sets only a temperature, so topP must fall through to the model and
            // not be named as the assistant's.
            EXPECT_EQ(text(s, "return document.querySelector('[data-testid=chat-setting-badge-topP]').textContent;"), "Model default");
            EXPECT_EQ(text(s, "return document.querySelector('[data-testid=chat-settings-status]').textContent;"), "Following the assistant.");
            EXPECT_EQ(text(s, "return document.querySelector('[data-testid=chat-settings-reset]').textContent;"), "Reset to assistant default");
        }
        shot(s, "chat-settings-assistant-" + lang);
        // Escape belongs to the sheet while its field holds the focus. Under
        // load the composer sometimes takes the focus back after the sheet
        // opened (cause not found), so the walk puts it in the sheet first.
        EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-settings] input')?.focus();"
                             " return !!document.querySelector('[data-testid=chat-settings]')?.contains(document.activeElement);"));
        // Closes the sheet, so the Arabic round starts from the same closed state as the English
        // one.
        keys(s, {"\uE00C"});
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-settings]')", 5s));
    }
    auto ltr_badges = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(ltr_badges && *ltr_badges == true);

    // The options menu names the chat's assistant. A chat without one is
    // answered by the built-in assistant, so that is what it offers in
    // place of "none", and what it stores when chosen.
    const std::string chosen = "document.querySelector('[data-testid=chat-options-assistant]')";
    EXPECT_TRUE(truth(s, "document.querySelector('[data-testid=chat-options]').click(); return true;"));
    // dump() writes the id with quotes and escapes, which also makes it a valid string literal in
    // the script.
    ASSERT_TRUE(s.wait_for("return " + chosen + "?.value === " + writer["ok"]["id"].dump(), 5s))
        << text(s, "return " + chosen + "?.value ?? 'no select';");
    EXPECT_EQ(text(s, "return " + chosen + ".selectedOptions[0].textContent;"), "W Writer");
    EXPECT_FALSE(truth(s, "return [..." + chosen + ".options].some((o) => o.value === '' || o.textContent === 'No assistant');"));
    EXPECT_EQ(text(s, "return [..." + chosen + ".options].find((o) => o.value === 'tolvar')?.textContent ?? 'none';"), "🌿 Tolvar");
    shot(s, "chat-options-assistant-en");
    // Setting value on a select raises no event, so the change event that a user's choice would
    // cause is sent by hand.
    s.execute(chosen + ".value = 'tolvar'; " + chosen + ".dispatchEvent(new Event('change', {bubbles: true})); return true;");
    // The starting text differs from any result that matters: if it shows up in the failure, the
    // thread was never found in the list, while null would mean that it was found without an
    // assistant.
    json kept = "unread";
    // The page saves the choice on its own time, so the list is read again every 100 ms for up to
    // 10 s and the loop ends at the first match. A reply without "ok" counts as an empty list and
    // is simply tried again.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
        auto threads = call_bridge(s, "chat_threads_list", json::object());
        for (const auto& t : threads.value("ok", json::array())) if (t["id"] == made["ok"]["id"]) kept = t["assistantId"];
        if (kept == "tolvar") break;
    }
    EXPECT_EQ(kept, "tolvar");
    // A new chat shows the built-in assistant too.
    ASSERT_TRUE(go(s, "#/chat"));
    // "#/chat" has no second slash, while the address of an existing chat goes on with "/chat/"
    // and its id. The condition thus waits until the old chat has been left.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-options]') && !location.hash.includes('/chat/')", 10s));
    // The menu may still be open from the step before, and then another click could close it. It
    // is clicked only if the assistant's select is not on the page.
    EXPECT_TRUE(truth(s, "if (!" + chosen + ") document.querySelector('[data-testid=chat-options]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return " + chosen + "?.value === 'tolvar'", 5s)) << text(s, "return " + chosen + "?.value ?? 'no select';");
}

}  // namespace
}  // namespace tolvar::testing
