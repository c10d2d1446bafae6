// The conversation list in the real app under Xvfb, over WebDriver, in
// English and Arabic: a chat exported from "More options" lands in the folder
// picked, the notice opens that folder (a stand-in opener on PATH notes what
// it was given) and then goes; a chat archived says so with an undo and is
// reached through "Archived"; a chat tagged and filed in a folder from the
// window is found by the tag filter and the folder row, also after a
// restart; a tag or folder name the rules refuse is said in the row and
// saves nothing. Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::chat_list_walk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One language's expected texts. The values are filled by position, so a new field or a changed
// order must be matched in both initialisers of the loop below. The lang value is also written to
// the language setting and added to the screenshot names, which keeps the two passes from
// overwriting each other's pictures.
struct Words {
    // saved is only the start of its notice, since a path follows it; archived and archive_heading
    // are compared with the whole text of their elements.
    std::string lang, saved, archived, tag_too_long, folder_too_long, archive_heading;
};

// GoogleTest builds a new fixture object for each test, so no test sees the chats, settings or
// opened folder of another. Within one test the directories stay the same, and that lets a second
// session find what the first one stored.
class ChatListWalk : public ::testing::Test {
protected:
    // Runs before the test body, so the display is checked before any session is started.
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    // The command-line tool is given this directory, while app() hands the window its parent,
    // home. The tests count on both reaching the same store: a chat seeded through the tool must
    // show up as a row after a reload.
    fs::path data() const { return home.path() / "tolvar"; }
    fs::path opened() const { return work.path() / "opened"; }

    // The tiny model as the default, onboarding done, memories and titles
    // off, and the scripted engine giving every request `reply` (the
    // start-up's own among them): the app's options, with the script's path.
    WebDriverSession::Options scripted_app(const std::string& reply, int replies, fs::path& script) {
        // Without overwrite_existing, copy_file would fail on a tiny.gguf that is already in the
        // work directory.
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        const std::string dir = shell_quote(data().string());
        auto imported = run_tool("models import " + dir + " " + shell_quote((work.path() / "tiny.gguf").string()));
        EXPECT_EQ(imported.status, 0) << imported.text;
        // The import's answer names the new model by id; an object without one gives an empty
        // string here.
        const std::string model = imported.json.value("id", std::string());
        // The value is passed as JSON, so dump() puts the id in double quotes first, and
        // shell_quote then keeps those quotes from being eaten by the shell. An id abc reaches the
        // tool as "abc", quotes included.
        EXPECT_EQ(run_tool("settings set " + dir + " default_model " + shell_quote(json(model).dump())).status, 0);
        // Titles and memories could ask the engine for answers of their own. The follow-up test
        // compares request counts exactly, one more for one reply, so such extra requests would
        // break it.
        EXPECT_EQ(run_tool("settings set " + dir + " privacy " + shell_quote(R"({"memory_in_chats":false,"auto_titles":false})")).status, 0);
        EXPECT_EQ(run_tool("settings apply " + dir + " " + shell_quote(R"({"onboardingDone":true})")).status, 0);
        script = work.path() / "engine-script.txt";
        {
            // The inner block closes the stream, so the whole script is on disk before the options
            // are returned and a session can start with them.
            std::ofstream out(script);
            // The separator must stand on a line of its own, so reply has to end with a newline,
            // as both callers' texts do. Without it the last question and the marker would run
            // together on one line.
            for (int i = 0; i < replies; ++i) out << reply << "---reply---\n";
        }
        auto o = app();
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = script.string();
        return o;
    }

    WebDriverSession::Options app() {
        const fs::path bin = work.path() / "bin";
        fs::create_directories(bin);
        // The opener writes to a .tmp name and then renames it, so the final name appears only
        // with its content complete and the polling test can't read half a path. printf adds no
        // newline, which lets the test compare the text exactly. The unnamed stream is closed at
        // the end of this statement, before the permissions change.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened().string() << ".tmp'\nmv '"
                                         << opened().string() << ".tmp' '" << opened().string() << "'\n";
        // A new file has no execute bit; without one the search along PATH would not run it.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        fs::create_directories(picked());
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_TEST_PICK_FOLDER"] = picked().string();
        o.env["PATH"] = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        return o;
    }
    // The same path is given to the app as the folder picked, searched for the exported file, and
    // compared with what the opener received.
    fs::path picked() const { return work.path() / "Exports"; }

    // Adds a chat through the tool, also while the window is open, and returns its id. The
    // window's list is read again with reload() afterwards. On a failed or unreadable answer the
    // result is an empty string, so callers assert that the id is not empty before building
    // selectors from it.
    std::string seed(const std::string& title) {
        const std::string line = "chat seed " + shell_quote(data().string()) + " 2 " + shell_quote(title);
        auto seeded = run_tool_past_lock(line);
        EXPECT_EQ(seeded.status, 0) << seeded.text;
        // value() throws on JSON that is not an object, so the type is checked first.
        return seeded.json.is_object() ? seeded.json.value("id", std::string()) : "";
    }

    // Sets the route first and then reloads, so the page comes up again at that hash with freshly
    // read settings and chats. The wait needs at least one chat row: with an empty list it runs
    // its 30 seconds and returns false. The follow-up tests start without chats and therefore
    // reload with their own condition.
    static bool reload(WebDriverSession& s, const std::string& hash) {
        // The mark sits on the current window object and is gone in the newly loaded document.
        s.execute("window.__old = true; location.hash = arguments[0]; location.reload(); return true;", json::array({hash}));
        return s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=screen-chat]') &&"
                          " document.querySelectorAll('[data-testid=thread-row]').length > 0", 30s);
    }

    // The selector contains double quotes. Inside a script it must stand in a single-quoted string
    // or go through json(...).dump(), which escapes them; in double quotes it would end the string
    // early.
    static std::string row_of(const std::string& id) { return "[data-testid=thread-row][data-id=\"" + id + "\"]"; }

    // Opens the row's menu, waits for the entry with the test id item, and clicks it. The chain
    // stops at the first step that fails and returns false. It doesn't wait for the entry's
    // effect, so callers wait for that themselves.
    static bool row_menu(WebDriverSession& s, const std::string& id, const std::string& item) {
        return click(s, row_of(id) + " [data-testid=thread-actions]") &&
               s.wait_for("return !!document.querySelector('[data-testid=" + item + "]')", 5s) && click(s, "[data-testid=" + item + "]");
    }

    // Sets a field's text as typing would, then presses Enter in it.
    static bool type_enter(WebDriverSession& s, const std::string& selector, const std::string& text) {
        // The setter is taken from HTMLInputElement.prototype to get past one that a UI framework
        // may have put on the element itself; the input event then tells the page that the text
        // changed. The whole text is replaced, so an empty string clears the field. This setter
        // works only on input elements, so the composer, a textarea, needs its own version.
        auto v = s.execute("const f = document.querySelector(arguments[0]); if (!f) return false; f.focus();"
                           " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[1]);"
                           " f.dispatchEvent(new Event('input', {bubbles: true}));"
                           " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;",
                           json::array({selector, text}));
        // False covers both a script that gave no answer and a selector that matched nothing. True
        // means the events were sent, not that the page accepted the text.
        return v && v->is_boolean() && v->get<bool>();
    }

    // Escape pressed in the open row menu.
    static void escape_menu(WebDriverSession& s) {
        // The event bubbles up from the menu's first button, as a key pressed inside the menu
        // would. With no menu open the optional chaining makes this do nothing, and callers wait
        // for the menu to be gone.
        s.execute("document.querySelector('[data-testid=thread-menu] button')?.dispatchEvent("
                  "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
    }

    // Gives the ids of the rows shown, in page order and joined by commas. Comparing the result
    // with a single id therefore checks both that it is there and that no other row is.
    static std::string rows(WebDriverSession& s) {
        auto v = s.execute("return [...document.querySelectorAll('[data-testid=thread-row]')].map(r => r.dataset.id).join(',');");
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    // Returns the tool's printed output as it is, so tests search it for a value instead of
    // comparing it whole. It reads the store itself, which shows what was saved and not just what
    // the page displays.
    std::string sql(const std::string& query) { return run_tool("sql " + shell_quote(data().string()) + " " + shell_quote(query)).text; }

    // Holds the app's data for the whole test, across sessions.
    TempDir home;
    TempDir work;
};

// Runs two sessions on one data home. The first checks export and archive in both languages, then
// sets a tag and a folder; the second checks that these were stored and can be filtered by.
TEST_F(ChatListWalk, ExportArchiveTagsAndFoldersInEnglishAndArabic) {
    // Declared outside the block because the second session looks for the same chats by id.
    std::string trip, notes;
    {
        // The enclosing block limits this session's life: it is destroyed before the second one is
        // built on the same home, and that is the restart.
        WebDriverSession s(app());
        ASSERT_TRUE(s.ok()) << s.error();
        s.command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
        // The bridge comes first, since the next line already calls through it for its failure
        // message.
        ASSERT_TRUE(bridge_ready(s));
        ASSERT_TRUE(started_up(s)) << call_bridge(s, "startup_state");
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
        // Seeded while the window is open; the reload at the start of each pass brings the rows
        // into the list.
        trip = seed("Trip plans");
        notes = seed("Garden notes");
        ASSERT_FALSE(trip.empty());
        ASSERT_FALSE(notes.empty());

        // English comes first and Arabic last on purpose of the steps below: the tag and folder
        // part runs on in the language of the final pass and compares Arabic texts.
        for (const Words& w : {Words{"en", "Saved to ", "Archived \u201cGarden notes\u201d.", "A tag can be at most 32 characters.",
                                     "That folder name is too long.", "Archived conversations"},
                               Words{"ar", "حُفظ في ", "أُرشفت «Garden notes».", "يمكن أن يتكون الوسم من 32 محرفًا على الأكثر.",
                                     "اسم المجلد هذا طويل جدًا.", "المحادثات المؤرشفة"}}) {
            SCOPED_TRACE(w.lang);
            // Empties the export folder and removes the opener's note, so the Arabic pass can't
            // succeed on the English pass's results. A leftover note would end the wait for the
            // opener at once.
            fs::remove_all(picked());
            fs::create_directories(picked());
            fs::remove(opened());
            ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
            ASSERT_TRUE(reload(s, "#/chat/" + trip));
            // The root element's direction shows that the new language has reached the page before
            // any text is compared.
            ASSERT_TRUE(s.wait_for(std::string("return document.documentElement.dir === '") + (w.lang == "ar" ? "rtl" : "ltr") + "'", 5s));

            // More options → Export: the folder picked holds the chat in Markdown.
            ASSERT_TRUE(s.wait_for("return !!document.getElementById('composer-message')", 10s));
            ASSERT_TRUE(click(s, "[data-testid=composer-plus-btn]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=plus-more]')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=plus-more]"));
            // The entry may be there before it can be used, so the wait also asks for it to be
            // enabled; a disabled button ignores clicks.
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=more-export]:not([disabled])')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=more-export]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=thread-notice-open]')", 10s))
                << text_of(s, "[data-testid=thread-list]") << text_of(s, "[data-testid=composer-note]");
            const std::string notice = text_of(s, "[data-testid=thread-notice-text]");
            ASSERT_TRUE(notice.starts_with(w.saved)) << notice;
            // Cuts off the fixed words and keeps the path: "Saved to " is 9 bytes, so the path
            // starts at byte 9. size() and substr both count bytes, so this also holds for the
            // Arabic prefix, where a letter takes more than one.
            std::string path = notice.substr(w.saved.size());
            if (w.lang == "ar") {
                // On a right-to-left page the path is one left-to-right run, its
                // first slash not thrown to the line's end; an English preview
                // runs left to right too, so a long one is cut at its end.
                ASSERT_TRUE(path.starts_with("\u2066") && path.ends_with("\u2069")) << notice;
                // The two direction marks around the path take 3 bytes each in UTF-8, so the path
                // starts at byte 3 and is 6 bytes shorter than the text. A text of 46 bytes leaves
                // a path of 40.
                path = path.substr(3, path.size() - 6);
                // every() is true for an empty list, so the length is checked as well; otherwise a
                // page without previews would pass.
                EXPECT_TRUE(script_truth(s, "const p = [...document.querySelectorAll('[data-testid=thread-preview]')];"
                                            " return p.length > 0 && p.every((e) => getComputedStyle(e).direction === 'ltr');"))
                    << text_of(s, "[data-testid=thread-list]");
            }
            const fs::path file = path;
            EXPECT_EQ(file.parent_path(), picked()) << notice;
            EXPECT_EQ(file.extension(), ".md") << notice;
            std::ifstream in(file);
            // The extra parentheses keep this from being read as a function declaration. A file
            // that can't be opened gives an empty body, and the search below then fails.
            const std::string body((std::istreambuf_iterator<char>(in)), {});
            EXPECT_NE(body.find("Trip plans"), std::string::npos) << body;
            shot(s, "chat-export-notice-" + w.lang);
            ASSERT_TRUE(click(s, "[data-testid=thread-notice-open]"));
            // The opener runs in a process of its own, so the test looks for its note every 20 ms
            // for at most 5 seconds. If the time runs out, the comparison below fails on an empty
            // text.
            for (const auto until = std::chrono::steady_clock::now() + 5s; !fs::exists(opened()) && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(20ms);
            std::ifstream got(opened());
            // The opener must have been given the folder, not the file in it, and exactly as
            // picked.
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), {}), picked().string());
            // The list's notice must be gone from the page, while the composer's note must still
            // be there but empty: for a missing element the comparison is undefined === '', which
            // is false.
            EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=thread-notice]') &&"
                                   " document.querySelector('[data-testid=composer-note]')?.textContent === ''", 15s))
                << "the notices go";

            // Archive says so and undoes; "Archived" reaches the chat.
            ASSERT_TRUE(row_menu(s, notes, "thread-archive"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=thread-notice-undo]')", 5s));
            EXPECT_EQ(text_of(s, "[data-testid=thread-notice-text]"), w.archived);
            // The row has to be gone while the notice with its undo is still showing.
            EXPECT_EQ(rows(s).find(notes), std::string::npos);
            shot(s, "chat-archive-undo-" + w.lang);
            ASSERT_TRUE(click(s, "[data-testid=thread-notice-undo]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('" + row_of(notes) + "')", 5s)) << rows(s);
            ASSERT_TRUE(row_menu(s, notes, "thread-archive"));
            ASSERT_TRUE(s.wait_for("return !document.querySelector('" + row_of(notes) + "')", 5s));
            // The heading must be absent in the normal list; only then does finding it after the
            // toggle mean something.
            EXPECT_FALSE(script_truth(s, "return !!document.querySelector('[data-testid=archive-heading]');"));
            ASSERT_TRUE(click(s, "[data-testid=archive-toggle]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('" + row_of(notes) + "')", 5s)) << text_of(s, "[data-testid=thread-list]");
            EXPECT_EQ(text_of(s, "[data-testid=archive-heading]"), w.archive_heading) << "the archive has its own heading";
            shot(s, "chat-archived-list-" + w.lang);
            // An archived chat can still be opened from its row, and the address then names it.
            ASSERT_TRUE(click(s, row_of(notes) + " a.thread-link"));
            EXPECT_TRUE(s.wait_for("return location.hash === '#/chat/" + notes + "'", 5s));
            // In the archived list the same entry brings the chat back, so its row leaves this
            // list. With the toggle clicked again, both chats are in the normal list, as the next
            // pass needs them.
            ASSERT_TRUE(row_menu(s, notes, "thread-archive"));
            ASSERT_TRUE(s.wait_for("return !document.querySelector('" + row_of(notes) + "')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=archive-toggle]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('" + row_of(trip) + "')", 5s));
        }

        // Tags and folders, in Arabic, from the row's menu.
        ASSERT_TRUE(row_menu(s, trip, "thread-tags"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=tag-editor] [data-testid=tag-input]')", 5s));
        // 33 characters, one more than the 32 the message allows.
        ASSERT_TRUE(type_enter(s, "[data-testid=tag-input]", std::string(33, 'x')));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=tag-problem]')", 5s));
        EXPECT_EQ(text_of(s, "[data-testid=tag-problem]"), "يمكن أن يتكون الوسم من 32 محرفًا على الأكثر.");
        // Replaces the refused text in the field. Exactly one chip afterwards shows that the
        // refused tag was not added beside this one.
        ASSERT_TRUE(type_enter(s, "[data-testid=tag-input]", "work"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=tag-chip]').length === 1", 5s));
        shot(s, "chat-tag-editor-ar");
        // Escape closes it with the focus anywhere in it, or nowhere after a
        // click on its blank part, not only in its field.
        ASSERT_TRUE(s.execute("const b = document.querySelector('[data-testid=tag-remove]'); b.focus();"
                              " b.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=tag-editor]')", 5s)) << "Escape on a chip's ×";
        ASSERT_TRUE(row_menu(s, trip, "thread-tags"));
        // Once its field has the focus, the focus leaves it for nowhere.
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'tag-input'", 5s))
            << "the focus is on " << s.execute("return document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing';").value_or("").dump();
        // With nothing focused the browser sends keys to the body, so the event is dispatched
        // there.
        ASSERT_TRUE(s.execute("document.activeElement.blur();"
                              " document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=tag-editor]')", 5s)) << "Escape with the focus nowhere";
        EXPECT_NE(sql("SELECT tag FROM thread_tag WHERE thread_id = '" + trip + "'").find("work"), std::string::npos)
            << "closing keeps the tag";
        ASSERT_TRUE(row_menu(s, trip, "thread-folder"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=folder-box]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=folder-new]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=folder-name]')", 5s));
        // Longer than a folder name may be; the message must appear and the box stay open, ready
        // for the next name.
        ASSERT_TRUE(type_enter(s, "[data-testid=folder-name]", std::string(65, 'f')));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=folder-problem]')", 5s));
        EXPECT_EQ(text_of(s, "[data-testid=folder-problem]"), "اسم المجلد هذا طويل جدًا.");
        shot(s, "chat-folder-box-ar");
        ASSERT_TRUE(type_enter(s, "[data-testid=folder-name]", "Projects"));
        // An accepted name closes the box by itself, with no further click.
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=folder-box]')", 5s));
        // A stored name of 65 f's would contain ffff, while Projects has no f at all.
        EXPECT_EQ(sql("SELECT folder FROM thread WHERE id = '" + trip + "'").find("ffff"), std::string::npos)
            << "a refused name saves nothing";
    }

    // After a restart, in English: the tag filter and the folder row find it.
    WebDriverSession s(app());
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s)) << call_bridge(s, "startup_state");
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", "en"}}}}).contains("ok"));
    // This waits for a chat row, which the two chats of the first session provide.
    ASSERT_TRUE(reload(s, "#/chat"));
    // A third chat with neither tag nor folder. It gives the filters something to leave out and
    // the search a title that exists but lies outside the tag.
    const std::string other = seed("Recipes");
    ASSERT_TRUE(reload(s, "#/chat"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=tag-filter] [data-value=work]') &&"
                           " !!document.querySelector('[data-testid=folder-filter] [data-value=Projects]')", 10s))
        << text_of(s, "[data-testid=thread-list]");
    EXPECT_EQ(text_of(s, row_of(trip) + " [data-testid=thread-tags-shown]"), "work");
    ASSERT_TRUE(click(s, "[data-testid=tag-filter] [data-value=work]"));
    // The count is waited for first, as the filter takes effect some time after the click; the id
    // is compared once the list has settled.
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 1", 5s)) << rows(s);
    EXPECT_EQ(rows(s), trip);
    // A search inside the tag filter finds only tagged chats.
    ASSERT_TRUE(type_enter(s, "[data-testid=thread-search]", "Recipes"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=thread-list-empty]')", 5s)) << rows(s);
    EXPECT_EQ(text_of(s, "[data-testid=thread-list-empty]"), "No conversation tagged work matches.");
    // Clears the search but leaves the tag filter on, which the next line lifts.
    ASSERT_TRUE(type_enter(s, "[data-testid=thread-search]", ""));
    // A second click on the chosen chip turns its filter off, and all three chats are back: the
    // trip, the notes and the recipes.
    ASSERT_TRUE(click(s, "[data-testid=tag-filter] [data-value=work]"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 3", 5s)) << rows(s);
    ASSERT_TRUE(click(s, "[data-testid=folder-filter] [data-value=Projects]"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 1", 5s)) << rows(s);
    EXPECT_EQ(rows(s), trip);
    EXPECT_EQ(rows(s).find(other), std::string::npos);
    shot(s, "chat-folder-filter-en");
    ASSERT_TRUE(row_menu(s, trip, "thread-tags"));
    // The tag set before the restart is in the editor as its only chip.
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=tag-editor] [data-testid=tag-chip]').length === 1", 5s));
    shot(s, "chat-tag-editor-en");
    ASSERT_TRUE(click(s, "[data-testid=tag-done]"));
    ASSERT_TRUE(row_menu(s, trip, "thread-folder"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=folder-current]')?.textContent === 'Projects'", 5s));
    shot(s, "chat-folder-box-en");
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", "ar"}}}}).contains("ok"));
    ASSERT_TRUE(reload(s, "#/chat"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=folder-filter] [data-value=Projects]')", 10s));
    shot(s, "chat-folder-filter-ar");

    // With every chat archived the list says so, not that there are none.
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", "en"}}}}).contains("ok"));
    ASSERT_TRUE(reload(s, "#/chat"));
    for (const auto& id : {trip, notes, other}) {
        // An id without a row in the list is passed over, as there is no menu to open for it.
        // dump() turns the selector into a JavaScript string with its inner double quotes escaped.
        if (!script_truth(s, "return !!document.querySelector(" + json(row_of(id)).dump() + ");")) continue;
        ASSERT_TRUE(row_menu(s, id, "thread-archive"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector(" + json(row_of(id)).dump() + ")", 5s));
    }
    // The text is waited for, since the list changes only after the last row has gone.
    EXPECT_EQ(text_when(s, "[data-testid=thread-list-empty]",
                        "Every conversation is archived. Open Archived to see them, or start a new chat."),
              "Every conversation is archived. Open Archived to see them, or start a new chat.");
    shot(s, "chat-all-archived-en");
}

// Follow-up chips after a finished local reply, in English and Arabic: at
// most three, a chip fills the field and sends nothing; with the setting off
// nothing is asked (the scripted engine counts the requests it got).
TEST_F(ChatListWalk, FollowUpChipsComeAfterALocalReplyOnlyWithTheSettingOn) {
    // Four questions, one more than may be shown, so three chips prove the limit. The first chip
    // must read "What about Lyon?", without its "1. ".
    const std::string ideas = "1. What about Lyon?\n2. How big is Paris?\n3. When is it quiet?\n4. A fourth one?\n";
    // As a chat answer the list is text, as the follow-up answer its lines are the questions.
    fs::path script;
    // Each of the two language passes uses a reply and a follow-up answer, and the last send uses
    // one more reply: five at the least, besides the start-up's own requests. Twelve leaves room
    // for those.
    auto o = scripted_app(ideas, 12, script);
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s)) << call_bridge(s, "startup_state");
    // Counts the .json files the scripted engine leaves in a directory named after the script.
    // Before the first request that directory may not exist, which counts as 0; iterating over it
    // would throw.
    auto requests = [&] {
        std::size_t n = 0;
        if (fs::exists(script.string() + ".requests"))
            for (const auto& e : fs::directory_iterator(script.string() + ".requests")) n += e.path().extension() == ".json";
        return n;
    };
    // Does for the composer what type_enter does for input fields, with the textarea's setter. The
    // key event is cancelable, so the page's handler can call preventDefault on it. The result
    // says only that the field was found; replied() shows whether an answer came.
    auto send = [&](const std::string& text) {
        auto v = s.execute("const f = document.getElementById('composer-message'); if (!f) return false; f.focus();"
                           " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, arguments[0]);"
                           " f.dispatchEvent(new Event('input', {bubbles: true}));"
                           " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})); return true;",
                           json::array({text}));
        return v && *v == true;
    };
    // Waits until nothing is streaming and exactly this many answers are shown. Checking only for
    // the end of streaming would already pass before the reply had begun.
    auto replied = [&](std::size_t answers) {
        return s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                          " document.querySelectorAll('[data-testid=message-assistant]').length === " + std::to_string(answers), 120s);
    };
    // The loop variable is a std::string, not a const char pointer, so comparing it with "en"
    // compares the text and it can be appended to other strings.
    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        // The route names no chat, so each pass starts in an empty one and replied(1) counts just
        // that pass's answer.
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.getElementById('composer-message')", 30s));
        // The field can be on the page before it takes input, so sending waits until it is
        // enabled.
        ASSERT_TRUE(s.wait_for("return !document.getElementById('composer-message').disabled", 30s));
        ASSERT_TRUE(send("Capital of France?"));
        ASSERT_TRUE(replied(1)) << text_of(s, "[data-testid=message-list]");
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=follow-up-chips] button').length === 3", 30s))
            << text_of(s, "[data-testid=message-list]") << " requests " << requests();
        EXPECT_EQ(text_of(s, "[data-testid=follow-up-chips] button"), "What about Lyon?");
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=follow-up-chips]').getAttribute('aria-label');").value_or(nullptr),
                  json(lang == "en" ? "Suggested follow-up questions" : "أسئلة متابعة مقترحة"));
        shot(s, "chat-follow-ups-" + lang);
        // Taken when the chips are already showing, so the request that produced them is included
        // and any rise from here on would come from the click.
        const auto asked = requests();
        ASSERT_TRUE(click(s, "[data-testid=follow-up-chips] button"));
        // The question is put in with a space after it, and the comparison includes that space.
        EXPECT_TRUE(s.wait_for("return document.getElementById('composer-message').value === 'What about Lyon? '", 5s));
        EXPECT_FALSE(s.execute("return !!document.querySelector('[data-testid=follow-up-chips]');")->get<bool>());
        // Nothing on the page marks a request that doesn't come, so the test gives one half a
        // second to appear before it counts.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(requests(), asked) << "a chip sends nothing";
    }
    // The same question is sent again with only this setting changed, after a reload.
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"chatFollowUps", false}}}}).contains("ok"));
    s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.getElementById('composer-message')", 30s));
    ASSERT_TRUE(s.wait_for("return !document.getElementById('composer-message').disabled", 30s));
    // Start-up and the two passes have already made requests, so only the difference from here
    // counts.
    const auto before = requests();
    ASSERT_TRUE(send("Capital of France?"));
    ASSERT_TRUE(replied(1));
    // The follow-up request would come after the reply is finished; the pause gives it time to be
    // counted if it were made.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(requests(), before + 1) << "with the setting off only the reply is asked for";
    EXPECT_FALSE(s.execute("return !!document.querySelector('[data-testid=follow-up-chips]');")->get<bool>());
}

// A follow-up answer that is not a list of questions (a cut object) shows no
// chip for its pieces; a long unbroken question wraps inside the list.
TEST_F(ChatListWalk, FollowUpOutputThatIsNotQuestionsIsDroppedAndAChipStaysInside) {
    // The o's and the question mark form one run of 181 characters with no space to break at, so a
    // chip that wraps only at spaces would stick out of the list.
    const std::string long_question = "Why " + std::string(180, 'o') + "?";
    // An opened JSON object that is not closed. Its Lyon line ends in a quote and a comma, not a
    // question mark, and must not become a chip. The last line does end in a question mark and is
    // the only one expected.
    const std::string broken = "{\n\"questions\":\n[\"What about Lyon?\",\n" + long_question + "\n";
    fs::path script;
    auto o = scripted_app(broken, 6, script);
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s)) << call_bridge(s, "startup_state");
    s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.getElementById('composer-message') &&"
                           " !document.getElementById('composer-message').disabled", 30s));
    ASSERT_TRUE(s.execute("const f = document.getElementById('composer-message'); f.focus();"
                          " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, 'Capital of France?');"
                          " f.dispatchEvent(new Event('input', {bubbles: true}));"
                          " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=follow-up-chips] button')", 120s))
        << text_of(s, "[data-testid=message-list]");
    // Comparing the whole array checks the number of chips and their text at once. Without an
    // answer from the script, null takes its place and the comparison fails with a readable
    // message.
    EXPECT_EQ(s.execute("return [...document.querySelectorAll('[data-testid=follow-up-chips] button')].map((b) => b.textContent);")
                  .value_or(nullptr),
              json::array({long_question}))
        << "only the line that asks";
    // Layout positions can be fractions of a pixel, so half a pixel of overhang is allowed on each
    // side.
    EXPECT_TRUE(script_truth(s, "const chip = document.querySelector('[data-testid=follow-up-chips] button').getBoundingClientRect();"
                                " const list = document.querySelector('[data-testid=message-list]').getBoundingClientRect();"
                                " return chip.left >= list.left - 0.5 && chip.right <= list.right + 0.5;"))
        << s.execute("return JSON.stringify([document.querySelector('[data-testid=follow-up-chips] button').getBoundingClientRect(),"
                     " document.querySelector('[data-testid=message-list]').getBoundingClientRect()]);")->dump();
    shot(s, "chat-follow-ups-long");
}

// A list longer than the rail, at both window sizes and in both
// directions: the rail's scrollbar takes a width of its own, so no row's ⋯
// lies under it and a click on the ⋯'s far edge opens its menu; a right
// click on a row opens the row's own menu, not the web view's.
TEST_F(ChatListWalk, EveryRowMenuOpensBesideTheScrollbarAndOnARightClick) {
    WebDriverSession s(app());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s)) << call_bridge(s, "startup_state");
    std::string last;
    // Enough rows to overflow the list at both heights used below. The id kept is that of the last
    // chat seeded.
    for (int i = 0; i < 24; ++i) last = seed("Conversation " + std::to_string(i));
    ASSERT_FALSE(last.empty());
    // Climbs from the first row to the nearest ancestor that scrolls and overflows. The bar's
    // width is the outer width less the inner width and borders: 300 - 287 - 1 - 1 = 11. A bar
    // drawn over the content gives 0 and is reported. Buttons must lie within the inner box;
    // clientLeft counts a bar on the left too, so this also holds right to left. The answer is
    // "clear" or the reason.
    const std::string clear_of_bar =
        "let rail = document.querySelector('[data-testid=thread-row]');"
        " while (rail && !(rail.scrollHeight > rail.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(rail).overflowY)))"
        "   rail = rail.parentElement;"
        " if (!rail) return 'the list does not overflow';"
        " const cs = getComputedStyle(rail); const r = rail.getBoundingClientRect();"
        " const bar = rail.offsetWidth - rail.clientWidth - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);"
        " if (bar < 6) return 'the scrollbar takes no width: ' + bar;"
        " const left = r.left + rail.clientLeft, right = left + rail.clientWidth;"
        " const under = [...rail.querySelectorAll('[data-testid=thread-actions]')].filter((b) => {"
        "   const x = b.getBoundingClientRect(); return x.width > 0 && (x.left < left - 0.5 || x.right > right + 0.5); });"
        " return under.length ? under.length + ' buttons under the scrollbar' : 'clear';";
    for (const auto& [lang, width, height] : {std::tuple{"en", 1400, 900}, std::tuple{"ar", 1920, 1080}}) {
        SCOPED_TRACE(lang);
        s.command("POST", "/window/rect", {{"width", width}, {"height", height}});
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        ASSERT_TRUE(reload(s, "#/chat"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length >= 24", 10s)) << rows(s);
        // A failure prints the script's own reason, such as the number of buttons under the bar.
        EXPECT_EQ(script_text(s, clear_of_bar), "clear");
        // A real click on the ⋯ of the last row, 2 px from its far edge.
        s.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'}); return true;",
                  json::array({row_of(last)}));
        // The far edge is the right one on a left-to-right page and the left one in Arabic. A
        // button from 100 to 124 is clicked at 122 or at 102. Both coordinates are rounded to
        // whole pixels, relative to the window.
        auto at = s.execute("const b = document.querySelector(arguments[0]).getBoundingClientRect();"
                            " const far = document.documentElement.dir === 'rtl' ? b.left + 2 : b.right - 2;"
                            " return [Math.round(far), Math.round(b.top + b.height / 2)];",
                            json::array({row_of(last) + " [data-testid=thread-actions]"}));
        ASSERT_TRUE(at && at->is_array() && at->size() == 2);
        // Moves the mouse to the point in at, then presses and releases the button: 0 is the left
        // one, 2 the right one. at is captured by reference, so giving it a new value below moves
        // the next click without a second lambda.
        const auto pointer = [&](int button) {
            s.command("POST", "/actions", {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"},
                {"parameters", {{"pointerType", "mouse"}}}, {"actions", json::array({
                    {{"type", "pointerMove"}, {"x", (*at)[0]}, {"y", (*at)[1]}, {"origin", "viewport"}},
                    {{"type", "pointerDown"}, {"button", button}},
                    {{"type", "pointerUp"}, {"button", button}}})}}})}});
        };
        pointer(0);
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=thread-menu]')", 5s)) << "the ⋯'s edge opened no menu";
        shot(s, std::string("chat-list-row-menu-edge-") + lang);
        // The menu has to be gone before the right click; otherwise the wait after it would find
        // this one still open.
        escape_menu(s);
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=thread-menu]')", 5s));
        // A right click on the row's title: its own menu, and the page's event is taken.
        s.execute("window.__menuTaken = null; document.addEventListener('contextmenu', (e) => { window.__menuTaken = e.defaultPrevented; });"
                  " return true;");
        // Now the middle of the row's title, away from the menu button.
        at = s.execute("const b = document.querySelector(arguments[0]).getBoundingClientRect();"
                       " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];",
                       json::array({row_of(last) + " [data-testid=thread-title]"}));
        ASSERT_TRUE(at && at->is_array() && at->size() == 2);
        pointer(2);
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=thread-menu]')", 5s)) << "a right click opened no row menu";
        // The listener sits on the document, so it runs after handlers on the row as the event
        // bubbles up, and notes whether one of them called preventDefault. A value still null
        // means that no such event arrived, which fails too.
        EXPECT_EQ(s.execute("return window.__menuTaken;").value_or(json()), true) << "the web view's own menu was left to open";
        escape_menu(s);
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=thread-menu]')", 5s));
    }
}


// A title in another direction than the page keeps its own and is cut at its
// own end, on both pages and at both window sizes; the folder box names "No
// folder" once.
TEST_F(ChatListWalk, ATitleInAnotherDirectionKeepsItsOwnAndIsCutAtItsEnd) {
    WebDriverSession s(app());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s)) << call_bridge(s, "startup_state");
    // Both titles are longer than the list is wide, so each must come out as cut.
    const std::string english = seed("Please put the notes of these two files together in one");
    const std::string arabic = seed("من فضلك اجمع ملاحظات هذين الملفين معًا في ملف واحد من أجل الاجتماع");
    ASSERT_FALSE(english.empty());
    ASSERT_FALSE(arabic.empty());
    // "direction cut|whole start shown|hidden" of the text of its own at
    // `own`, cut to the box of `clip`.
    const auto own_state = [&](const std::string& own, const std::string& clip) {
        // Measures the title's first character with a range and asks whether it lies both in the
        // text's own box and in the clip box, give or take a pixel. With a visible span of 100 to
        // 300, a first character at 100 to 108 gives "start shown"; one at 310 to 318 gives "start
        // hidden", the sign of a title cut at the wrong end.
        auto v = s.execute(
            "const t = document.querySelector(arguments[0]);"
            " if (!t || !t.firstChild) return 'no text of its own';"
            " const r = document.createRange(); r.setStart(t.firstChild, 0); r.setEnd(t.firstChild, 1);"
            " const first = r.getBoundingClientRect(), box = t.getBoundingClientRect();"
            " const clip = t.closest(arguments[1]).getBoundingClientRect();"
            " const shown = first.left >= Math.max(box.left, clip.left) - 1 && first.right <= Math.min(box.right, clip.right) + 1;"
            " return [getComputedStyle(t).direction, t.scrollWidth > t.clientWidth + 1 ? 'cut' : 'whole', shown ? 'start shown' : 'start hidden'].join(' ');",
            json::array({own, clip}));
        // A failed script gives a text that matches none of the expected states, so the comparison
        // fails and prints it.
        return v && v->is_string() ? v->get<std::string>() : std::string("no answer");
    };
    const auto title_state = [&](const std::string& id) {
        return own_state(row_of(id) + " [data-testid=thread-title] .own-text", "[data-testid=thread-title]");
    };
    // English runs last, and the folder box check after the loop depends on it, since it looks for
    // an English label.
    for (const auto& [lang, width, height] : {std::tuple{"ar", 1400, 900}, std::tuple{"ar", 1920, 1080},
                                              std::tuple{"en", 1400, 900}, std::tuple{"en", 1920, 1080}}) {
        SCOPED_TRACE(std::string(lang) + " " + std::to_string(width));
        s.command("POST", "/window/rect", {{"width", width}, {"height", height}});
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        ASSERT_TRUE(reload(s, "#/chat"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length >= 2", 10s)) << rows(s);
        // The expected states are the same in all four passes: the direction has to come from the
        // title, not from the page or the window size.
        EXPECT_EQ(title_state(english), "ltr cut start shown");
        EXPECT_EQ(title_state(arabic), "rtl cut start shown");
        shot(s, std::string("chat-list-own-direction-") + lang + "-" + std::to_string(width));

        // The chat's own header names it in the title's direction, its start in view.
        const std::string other = std::string(lang) == "ar" ? english : arabic;
        // The title chosen runs against the page: the English one on the Arabic page, the Arabic
        // one on the English page.
        const std::string other_dir = std::string(lang) == "ar" ? "ltr" : "rtl";
        ASSERT_TRUE(click(s, row_of(other) + " a.thread-link"));
        // The address can change before the header is drawn, so the wait also compares the
        // header's text with the row's. Without that the previous chat's title could be measured.
        ASSERT_TRUE(s.wait_for("return location.hash.includes(" + json(other).dump() + ") &&"
                               " document.querySelector('[data-testid=chat-bar-title] .own-text')?.textContent === "
                               "document.querySelector('" + row_of(other) + " [data-testid=thread-title] .own-text')?.textContent", 10s))
            << script_text(s, "return location.hash + ' | ' + document.querySelector('[data-testid=chat-bar-title]')?.textContent");
        const std::string header = own_state("[data-testid=chat-bar-title] .own-text", "[data-testid=chat-bar-title]");
        // rfind from position 0 tests the beginning of the text. The middle word is left open
        // here, because the header may have room for the whole title; only the direction and the
        // visible start matter.
        EXPECT_EQ(header.rfind(other_dir + " ", 0), 0u) << header;
        EXPECT_TRUE(header.ends_with("start shown")) << header;

        // Today's list of chats to go on with keeps each title's own direction.
        ASSERT_TRUE(go(s, "#/today"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-tab-chat]')", 15s))
            << script_text(s, "return document.body.innerText.slice(0, 400)");
        ASSERT_TRUE(click(s, "[data-testid=today-tab-chat]"));
        const std::string today_title = "[data-testid=today-thread-" + other + "] [data-testid=today-thread-title]";
        ASSERT_TRUE(s.wait_for("return !!document.querySelector(" + json(today_title).dump() + ")", 15s))
            << script_text(s, "return document.body.innerText.slice(0, 400)");
        // The clip box is the chat's whole entry in this list, not just its title element.
        const std::string today = own_state(today_title, "[data-testid=today-thread-" + other + "]");
        EXPECT_EQ(today.rfind(other_dir + " ", 0), 0u) << today;
        EXPECT_TRUE(today.ends_with("start shown")) << today;
    }
    ASSERT_TRUE(row_menu(s, english, "thread-folder"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=folder-box]')", 5s));
    // Counts only elements without children, so a label is not counted again for each element
    // around it. The number is turned into text because script_text is used to read it.
    EXPECT_EQ(script_text(s, "return String([...document.querySelectorAll('[data-testid=folder-box] *')]"
                             ".filter((e) => !e.children.length && e.textContent.trim() === 'No folder').length)"),
              "1");
}

// At the window's default 1120×720 a person with a few tags and folders sees
// their chats: six tags and four folders above the list leave at least three
// rows wholly in sight, neither cut by a scroller nor under another element,
// in English and Arabic; the folder and tag chips are reached by Tab and
// walked by the arrows (mirrored right to left), each chip in sight as it
// takes the focus, and Enter on one filters the list.
TEST_F(ChatListWalk, AFewTagsAndFoldersLeaveTheChatsInSightAtTheDefaultSize) {
    WebDriverSession s(app());
    ASSERT_TRUE(s.ok()) << s.error();
    // The size matters here: the check for three visible rows below is made for this window
    // height.
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s)) << call_bridge(s, "startup_state");
    // In the order the rows show them.
    const std::vector<std::string> tags = {"health", "home", "money", "reading", "travel", "work"};
    const std::vector<std::string> folders = {"Family", "Garden", "Projects", "Recipes"};
    // Eight chats share six tags by i % 6, so health and home are used twice and the others once.
    // work falls only on the sixth chat, which is why filtering by it must leave one row. The
    // first four chats each get a folder.
    for (std::size_t i = 0; i < 8; ++i) {
        const std::string id = seed("Conversation " + std::to_string(i + 1));
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", id}, {"tags", json::array({tags[i % tags.size()]})}}).contains("ok"));
        if (i < folders.size()) {
            ASSERT_TRUE(call_bridge(s, "chat_set_folder", {{"threadId", id}, {"folder", folders[i]}}).contains("ok"));
        }
    }
    // The rows wholly inside every box that clips them and the window, and
    // on top where they are; with the boxes, for a failure's message.
    const std::string in_sight =
        "const rows = [...document.querySelectorAll('[data-testid=thread-row]')];"
        " let top = 0, bottom = innerHeight; const boxes = [];"
        " for (let at = rows[0]?.parentElement; at; at = at.parentElement) {"
        "   if (!/auto|scroll|hidden/.test(getComputedStyle(at).overflowY)) continue;"
        "   const r = at.getBoundingClientRect(); top = Math.max(top, r.top + at.clientTop);"
        "   bottom = Math.min(bottom, r.top + at.clientTop + at.clientHeight);"
        "   boxes.push((at.dataset.testid || at.className) + ' ' + Math.round(r.top) + '-' + Math.round(r.bottom)); }"
        " const seen = rows.filter((row) => { const b = row.getBoundingClientRect();"
        "   if (!(b.height > 0 && b.top >= top - 0.5 && b.bottom <= bottom + 0.5)) return false;"
        "   const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2); return !!hit && row.contains(hit); });"
        " return JSON.stringify({seen: seen.length, rows: rows.length, top: Math.round(top), bottom: Math.round(bottom), boxes,"
        "   first: rows[0] ? Math.round(rows[0].getBoundingClientRect().top) : null});";
    // Real key presses, each down then up.
    const auto press = [&](const std::vector<std::string>& keys) {
        // All keys go out as one sequence, so they arrive in the order given, each released before
        // the next is pressed.
        json list = json::array();
        for (const auto& k : keys) {
            list.push_back({{"type", "keyDown"}, {"value", k}});
            list.push_back({{"type", "keyUp"}, {"value", k}});
        }
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    };
    // These are the code points WebDriver assigns to keys that have no character of their own.
    const std::string tab = "\uE004", enter = "\uE007", end = "\uE010", home_key = "\uE011";
    // Returns the focused chip's row and value, such as "tag-filter:work", or else what went
    // wrong: the focus is not on a chip, or a scrolling or hiding ancestor cuts it. One comparison
    // thus checks both where the focus is and that it can be seen.
    const std::string focused_chip_in_sight =
        "const b = document.activeElement; if (!b?.classList.contains('filter-chip')) return 'not a chip: ' + b?.outerHTML?.slice(0, 80);"
        " const r = b.getBoundingClientRect();"
        " for (let at = b.parentElement; at; at = at.parentElement) {"
        "   const cs = getComputedStyle(at); if (!/auto|scroll|hidden/.test(cs.overflowX + cs.overflowY)) continue;"
        "   const o = at.getBoundingClientRect();"
        "   if (r.left < o.left - 0.5 || r.right > o.right + 0.5 || r.top < o.top - 0.5 || r.bottom > o.bottom + 0.5)"
        "     return 'cut by ' + (at.dataset.testid || at.className); }"
        " return b.closest('[role=group]').dataset.testid + ':' + b.dataset.value;";
    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        ASSERT_TRUE(reload(s, "#/chat"));
        // Each row has one chip more than there are tags or folders, 7 for six and 5 for four; the
        // extra one comes first and has an empty value.
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 8 &&"
                               " document.querySelectorAll('[data-testid=tag-filter] button').length === 7 &&"
                               " document.querySelectorAll('[data-testid=folder-filter] button').length === 5", 10s))
            << text_of(s, "[data-testid=thread-list]");
        // The script returns JSON, so a failure can print the limits and clipping boxes along with
        // the number of visible rows.
        const json sight = json::parse(script_text(s, in_sight));
        EXPECT_GE(sight["seen"].get<int>(), 3) << sight.dump();
        EXPECT_TRUE(script_truth(s, "const a = document.querySelector('[data-testid=folder-filter] button').getBoundingClientRect();"
                                    " const o = document.querySelector('[data-testid=thread-filters]').getBoundingClientRect();"
                                    " return a.left >= o.left - 0.5 && a.right <= o.right + 0.5;"))
            << "with no filter chosen the line shows its start";
        shot(s, "chat-list-tags-folders-" + lang);

        // Tab from the search reaches the folders, then the tags; End and
        // Home walk a row, and the focused chip is always in sight.
        ASSERT_TRUE(s.execute("document.querySelector('[data-testid=thread-search]').focus(); return true;"));
        press({tab});
        // Nothing follows the colon, as the first chip has an empty value.
        EXPECT_EQ(script_text(s, focused_chip_in_sight), "folder-filter:");
        press({end});
        EXPECT_EQ(script_text(s, focused_chip_in_sight), "folder-filter:" + folders.back());
        press({lang == "en" ? "\uE012" : "\uE014"});  // one back: ArrowLeft, or ArrowRight right to left
        // One step back from the last of four folders is index 2, Projects.
        EXPECT_EQ(script_text(s, focused_chip_in_sight), "folder-filter:" + folders[folders.size() - 2]);
        // A single Tab leaves the folder row from its third name, although Recipes still follows
        // it. Each row is therefore one stop for Tab, and the arrows, Home and End move within it.
        press({tab, end});
        EXPECT_EQ(script_text(s, focused_chip_in_sight), "tag-filter:" + tags.back());
        press({home_key});
        EXPECT_EQ(script_text(s, focused_chip_in_sight), "tag-filter:");
        // End reaches work, which belongs to one chat, so Enter leaves one row.
        press({end, enter});
        EXPECT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 1", 5s)) << rows(s);
        // The focus must still be on the same chip after filtering; the second Enter lifts the
        // filter, and all eight rows are back before the next language starts.
        press({enter});
        EXPECT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 8", 5s)) << rows(s);
    }
}

}  // namespace
}  // namespace tolvar::testing::chat_list_walk
