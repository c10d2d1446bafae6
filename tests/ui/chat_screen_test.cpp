// The chat screen in the real app under Xvfb, over WebDriver, with the tiny
// chat model installed as the default and answering on the engine program:
// a send streaming in, a stop, versions, the conversation list, memory
// proposals and promises under a message, long threads and the no-model
// state. Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "inference/subprocess.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Drives the running app as a user would, and checks outcomes on the page through scripts and, for
// many of them, in the store through the tool or a bridge call. open() starts a session and, when
// asked, imports a model and makes it the default; a test then acts on the page, waits for page
// state with a time limit, and reads what was stored. The fixture is made anew for each test, so
// folders, data and model id are not shared. Order matters within a test: open() comes first, and
// the thread, language and focus one step leaves are where the next begins.
class ChatScreen : public ::testing::Test {
protected:
    // getenv answers null when DISPLAY is unset, which makes the condition false; a DISPLAY that
    // is set but empty still counts as present here.
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    // The data folder handed to the tool, one level below the data home given to the app in
    // options(). Both work on the same data while the app runs, which is what lets sql() and the
    // seeding calls see or change what the page shows.
    std::string dir() const { return (home.path() / "tolvar").string(); }

    WebDriverSession::Options options() const {
        auto o = options_with_data_home(home.path());
        // These values reach the app as environment variables, so they have to be in the options
        // before the session starts it; setting them later in a test would not change a running
        // app.
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_TEST_PICK_FOLDER"] = picks.path().string();
        return o;
    }

    // Answers a session that is ready for the test's first step, or null once a failure has been
    // recorded. ADD_FAILURE with a return stands in for ASSERT, because a fatal assertion can be
    // used only in a function returning void. A caller therefore has to check the pointer before
    // using it. The session belongs to the caller; as a local of the test body it ends before the
    // fixture's folders are destroyed.
    std::unique_ptr<WebDriverSession> open(bool with_model, const fs::path& model = tiny_chat_model()) {
        auto s = std::make_unique<WebDriverSession>(options());
        if (!s->ok()) {
            ADD_FAILURE() << s->error();
            return nullptr;
        }
        // The window size is set before anything is measured. Tests below compare widths, check
        // that a menu lies inside the window and count the rows drawn in view, and all of these
        // depend on it.
        s->command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
        // The screen being there is not enough: the terms gate has to be gone as well, so both are
        // asked in one script and hold at the same moment.
        if (!s->wait_for("return !!document.querySelector('[data-testid=screen-chat]') && !document.querySelector('[data-testid=terms-gate]')", 30s)) {
            ADD_FAILURE() << "no chat screen";
            return nullptr;
        }
        // Bridge calls such as the import below come after start-up has ended. On a timeout the
        // message carries the start-up state the app reports.
        if (!started_up(*s)) {
            ADD_FAILURE() << "start-up did not end: " << call_bridge(*s, "startup_state");
            return nullptr;
        }
        if (with_model) {
            // The model is copied under a plain name into this test's own folder, so the import
            // works on the copy and the model file other tests use is left alone.
            fs::copy_file(model, picks.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
            auto imported = call_bridge(*s, "models_import", {{"path", (picks.path() / "tiny.gguf").string()}});
            if (!imported.contains("ok")) {
                ADD_FAILURE() << imported;
                return nullptr;
            }
            // Kept for later steps: the compare picker checks its offer against this id, and the
            // attach tray test asks the engine to load it.
            model_id = imported["ok"]["id"];
            EXPECT_TRUE(call_bridge(*s, "models_set_default", {{"id", model_id}}).contains("ok"));
            // The import and the default were set over the bridge, behind the page. Loading the
            // page again makes it start with the model in place, and the hash set first decides
            // which screen it starts on.
            s->execute("location.hash = '#/chat'; location.reload(); return true;");
            if (!s->wait_for("return !!document.querySelector('[data-testid=composer]') && !document.querySelector('[data-testid=terms-gate]')", 30s)) {
                ADD_FAILURE() << "no composer after the reload";
                return nullptr;
            }
        }
        // Without a model this is reached as soon as start-up has ended, and nothing has waited
        // for the composer. Tests that open this way wait for the element they need themselves.
        return s;
    }

    static void keys(WebDriverSession& s, const std::string& text) {
        json list = json::array();
        for (std::size_t i = 0; i < text.size();) {
            std::size_t len = (static_cast<unsigned char>(text[i]) >= 0xE0) ? 3 : 1;
            list.push_back({{"type", "keyDown"}, {"value", text.substr(i, len)}});
            // Each key is released before the next goes down, so this cannot hold a modifier. A
            // chord such as Ctrl+N has to build its own action list.
            list.push_back({{"type", "keyUp"}, {"value", text.substr(i, len)}});
            i += len;
        }
        // The whole list goes in one request. "Hello" makes ten actions, five down and five up,
        // handed over together and not as ten calls.
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }

    // Enter goes only once the field holds the whole text: on a busy machine
    // the page may draw its composer anew (the chat it opens at start) while
    // the keys arrive, and the keys sent to the old one are gone.
    static void type_and_send(WebDriverSession& s, const std::string& text) {
        // dump() turns the text into a quoted JSON string, which is also a valid script literal,
        // so quotes or backslashes in the text cannot break the script.
        const std::string holds = "const e = document.getElementById('composer-message'); return !!e && e.value === " +
                                  json(text).dump() + ";";
        const std::string empty = "const e = document.getElementById('composer-message'); return !!e && e.value === '';";
        // There are up to three attempts, and only an empty field leads to another one. If the
        // text is there, or the field holds something else, the loop ends. Enter is pressed in
        // every case, also after a third failed attempt, so it is the caller's next wait that
        // shows whether the message went.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The focus is set again on each attempt, because a composer drawn anew is a different
            // element and does not have the focus of the old one.
            s.execute("document.getElementById('composer-message').focus(); return true;");
            keys(s, text);
            if (s.wait_for(holds, 5s)) break;
            // Typing again into a field that still holds part of the text would add to it, so a
            // retry is made only from an empty field.
            if (!s.wait_for(empty, 1s)) break;  // a field holding other text is the test's to see
        }
        keys(s, "\uE007");
    }

    // Saves a picture of the present state. A picture that cannot be saved fails the test but does
    // not end it, since the steps after it do not use the file.
    static void shot(WebDriverSession& s, const std::string& name) {
        // The first frame callback runs before that frame is painted, the second one a frame
        // later, so when the script answers, changes made before the call have had a frame to be
        // drawn in.
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
    }

    // Runs a script and answers its string. A script that fails, or answers null, a number or a
    // boolean, gives an empty string, which is why counts are wrapped in String(...) before they
    // come here. An empty result can therefore mean an empty field or no answer at all.
    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }


    // A thread whose replies stop after a few tokens (the random model rarely
    // ends on its own), opened on the screen; answers its id.
    static std::string short_thread(WebDriverSession& s) {
        auto made = call_bridge(s, "chat_thread_create", json::object());
        // A failed call is recorded and answered with an empty id, since this function cannot use
        // ASSERT. Callers check that the id is not empty before they go on.
        if (!made.contains("ok")) {
            ADD_FAILURE() << "chat_thread_create: " << made;
            return {};
        }
        const std::string id = made["ok"]["id"];
        // The cap of 24 tokens belongs to this thread, not to the app's settings. It has to be in
        // place before the first message is sent, or that reply runs without it.
        auto params = call_bridge(s, "chat_thread_update", {{"id", id}, {"params", {{"maxTokens", 24}}}});
        EXPECT_TRUE(params.contains("ok")) << params;
        // Changing the hash moves the page to the thread without loading it again, so script state
        // put on the window by a test survives this step.
        s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {id});
        // The new-chat screen is empty too: wait for the thread itself, or the
        // first keys land in the new chat's draft.
        EXPECT_TRUE(s.wait_for("return window.__tolvarTest.openThread() === " + json(id).dump() + " && !!document.querySelector('[data-testid=chat-empty]')", 10s));
        return id;
    }

    // Switches the page's language and waits for its direction.
    static void language(WebDriverSession& s, const std::string& lang) {
        // WebDriver adds its own callback after the given arguments, so arguments[0] is the
        // language and arguments[1] the callback. The call ends when the settings promise does.
        auto set = s.execute_async("window.__tolvarTest.updateSettings({language: arguments[0]}).then(arguments[1]);", json::array({lang}));
        EXPECT_TRUE(set && *set == true) << lang;
        // The setting being stored does not mean the page is drawn in it yet. "ar" is expected to
        // give rtl and every other value ltr, so another right-to-left language would need a
        // change here.
        EXPECT_TRUE(s.wait_for(std::string("return document.documentElement.dir === '") + (lang == "ar" ? "rtl" : "ltr") + "'", 5s)) << lang;
    }

    // Reads the store with the tool while the app is running. The answer is text holding rows of
    // columns, so a count of one comes back as "[[1]]" and a newline. shell_quote keeps the query
    // one argument, quotes and all.
    std::string sql(const std::string& query) { return run_tool("sql " + dir() + " " + shell_quote(query)).text; }

    // Waits for a finished reply and its speed line.
    static bool replied(WebDriverSession& s, std::chrono::milliseconds limit = 120s) {
        // Both conditions are needed: just after a send nothing may be streaming yet, and the
        // missing speed line keeps that moment from passing as finished. The speed line of any
        // assistant message on the page counts, so in a thread with an earlier reply a caller
        // first waits for the new question to show.
        return s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                          " !!document.querySelector('[data-testid=message-assistant] [data-testid=speed-line]')", limit);
    }

    // Holds the app's data for one test. Counts such as one thread or one memory rely on it
    // starting out new.
    TempDir home;
    // The folder the app is given as the picked one, and also where the tests put the models and
    // files they import or attach.
    TempDir picks;
    // Set by open() when it is asked for a model, and empty otherwise.
    std::string model_id;
};

// One session carries the whole path, and later steps count what earlier ones left. The reload
// expects exactly one question and one reply, regenerating turns that reply into 2/2, and
// comparing starts in a second thread so that its own counts begin at zero.
TEST_F(ChatScreen, HelloStreamsInIsStoredAndReopensAfterAReload) {
    auto s = open(true);
    ASSERT_TRUE(s);
    const std::string id = short_thread(*s);
    ASSERT_FALSE(id.empty());
    // Watch the live reply grow from inside the page.
    s->execute("window.__lengths = []; new MutationObserver(() => { const e = document.querySelector('[data-testid=streaming-text]');"
               " if (e) window.__lengths.push(e.textContent.length); }).observe(document.body, {subtree: true, childList: true, characterData: true});"
               " return true;");
    // The observer has to be watching before the message goes, or the first lengths are missed. It
    // lives on the window, so the reload further down ends it, and its list is read before that.
    type_and_send(*s, "Hello");
    ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-testid=message-user]')].some(e => e.textContent.includes('Hello'))", 20s))
        << text(*s, "return JSON.stringify(window.__tolvarTest.messages()) + ' ' + window.__tolvarTest.chatNotice() + ' ' + document.getElementById('composer-message').value;");
    shot(*s, "chat-user-turn");
    // On a timeout this prints the page's own view of the reply and the stored rows side by side,
    // which tells a reply that never ended from one that was stored but not drawn.
    ASSERT_TRUE(replied(*s)) << text(*s, "return JSON.stringify(window.__tolvarTest.reply()) + ' ' + window.__tolvarTest.chatNotice() + ' ' + JSON.stringify(window.__tolvarTest.messages());")
        << sql("SELECT role, finish, length(content) FROM message");
    shot(*s, "chat-reply-done");
    // Empty samples are dropped, then at least two must remain with the last longer than the
    // first. Lengths 0, 4, 9 become 4, 9 and pass; a reply that appeared in one piece gives a
    // single length and fails.
    auto grew = s->execute("const l = window.__lengths.filter(n => n > 0); return l.length >= 2 && l[l.length - 1] > l[0];");
    EXPECT_TRUE(grew && grew->get<bool>()) << "the streaming entry grew token by token";
    EXPECT_TRUE(text(*s, "return document.querySelector('[data-testid=speed-line]').textContent;").ends_with("tok/s"));

    // Kept so that the address after the reload can be compared with the one before it: the same
    // thread has to open again.
    const std::string hash = text(*s, "return location.hash;");
    EXPECT_EQ(hash, "#/chat/" + id);
    EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-group=today] [data-testid=thread-row]')].length === 1", 10s))
        << "the thread is under Today";
    const std::string rows = sql("SELECT role, finish FROM message ORDER BY created_at");
    EXPECT_NE(rows.find("user"), std::string::npos) << rows;
    // Either ending is right. The random model may end by itself, which is "stop", or run into the
    // thread's 24-token cap, which is "length".
    EXPECT_TRUE(rows.find("stop") != std::string::npos || rows.find("length") != std::string::npos) << rows;

    s->execute("location.reload(); return true;");
    // Exactly one of each is asked for, so a message drawn twice, once from memory and once from
    // the store, would fail here as well as a missing one.
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=message-user]').length === 1 &&"
                            " document.querySelectorAll('[data-testid=message-assistant]').length === 1 &&"
                            " !document.querySelector('[data-testid=terms-gate]')", 30s))
        << text(*s, "return document.body.innerText;");
    EXPECT_EQ(text(*s, "return location.hash;"), hash);
    shot(*s, "chat-reopened");

    // Regenerate makes a second version; "Previous version" shows the first.
    const std::string first = text(*s, "return document.querySelector('[data-testid=message-assistant] [data-testid=message-content]').textContent;");
    ASSERT_TRUE(click(*s, "[data-testid=message-assistant] [data-testid=regenerate]"));
    // The count alone could change while the new version is still being written, so the streaming
    // entry has to be gone too. The long limit covers a whole generation.
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                            " document.querySelector('[data-testid=version-count]')?.textContent === '2/2'", 120s))
        << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
    shot(*s, "chat-version-2-of-2");
    ASSERT_TRUE(click(*s, "[data-testid=version-prev]"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=version-count]')?.textContent === '1/2'", 10s));
    // The text was read before regenerating, so this shows that the second version was added
    // beside the first and did not change it.
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=message-assistant] [data-testid=message-content]').textContent;"), first);
    shot(*s, "chat-version-1-of-2");

    // Compare: with a second model installed the options menu turns compare
    // on through the picker; one question gets both answers side by side, one
    // after the other, and keeping one leaves that one in the thread.
    fs::copy_file(make_tiny_model("second-chat.gguf", {"--seed", "7"}), picks.path() / "second.gguf", fs::copy_options::overwrite_existing);
    auto second = call_bridge(*s, "models_import", {{"path", (picks.path() / "second.gguf").string()}});
    ASSERT_TRUE(second.contains("ok")) << second;
    const std::string second_id = second["ok"]["id"];
    // The second model came in through a bare bridge call. This event tells the page that the
    // models changed before the compare switch is looked for.
    s->execute("window.dispatchEvent(new Event('tolvar:models-changed')); return true;");
    const std::string compared = short_thread(*s);
    ASSERT_FALSE(compared.empty());
    ASSERT_TRUE(click(*s, "[data-testid=chat-options]"));
    // The switch being in the menu is not enough; it also has to be enabled, since a click on a
    // disabled one would open no picker.
    ASSERT_TRUE(s->wait_for("const c = document.querySelector('[data-testid=chat-options-compare]'); return !!c && !c.disabled;", 10s))
        << text(*s, "return document.querySelector('[data-testid=chat-options-menu]')?.innerText ?? '';");
    ASSERT_TRUE(click(*s, "[data-testid=chat-options-compare]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=compare-picker-modal]')", 5s));
    shot(*s, "compare-picker");
    // The picker offers the installed model that is not the chat's own.
    const std::string offered = text(*s, "return [...document.querySelectorAll('[data-testid=compare-picker-row]')]"
                                         ".filter(e => e.getAttribute('aria-disabled') !== 'true').map(e => e.dataset.value).join(' ');");
    // The ids of the enabled rows are joined with spaces, so two offered models would read as two
    // ids and match neither side. Passing therefore means that exactly one was offered, without
    // assuming which of the two the chat uses.
    EXPECT_TRUE(offered == second_id || offered == model_id) << offered;
    // By keys only: the offered row has the focus; Escape closes the picker
    // and gives the focus back; Enter opens the options again, Tab reaches
    // the compare switch, Space opens the picker and Enter on the row
    // chooses it.
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'compare-picker-row'", 5s));
    keys(*s, "\uE00C");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=compare-picker-modal]') && document.activeElement?.dataset.testid === 'chat-options'", 5s));
    keys(*s, "\uE007");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=chat-options-compare]')", 5s));
    // At most three Tabs, stopping as soon as the switch has the focus. The loop can also run out
    // without reaching it, so the assertion after it is what decides.
    for (int tab = 0; tab < 3 && text(*s, "return document.activeElement?.dataset.testid ?? '';") != "chat-options-compare"; ++tab) keys(*s, "\uE004");
    ASSERT_EQ(text(*s, "return document.activeElement?.dataset.testid ?? '';"), "chat-options-compare");
    keys(*s, " ");
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'compare-picker-row'", 5s));
    // The language changes with the picker open. After the switch to Arabic and back, the row must
    // still have the focus, since the Enter below chooses it without focusing anything first.
    language(*s, "ar");
    shot(*s, "compare-picker-ar");
    language(*s, "en");
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'compare-picker-row'", 5s));
    keys(*s, "\uE007");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=compare-picker-modal]') && !!document.querySelector('[data-testid=compare-bar]')", 5s));
    // This compares an English sentence, so the page has to be back in English by now.
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=compare-lines]').textContent;"),
              "Tolvar runs one model at a time on this device, so the second answer starts when the first one ends.");
    type_and_send(*s, "Hi");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=compare-panel]')", 20s))
        << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
    // The keep button has to be there on both sides and enabled on the left. The limit covers two
    // generations and the change of model between them, since the answers are written one after
    // the other.
    ASSERT_TRUE(s->wait_for("const k = document.querySelector('[data-testid=compare-left-keep]'); return !!k && !k.disabled &&"
                            " !!document.querySelector('[data-testid=compare-right-keep]');", 120s))
        << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=compare-status]').textContent;"), "Both answers are ready. Keep one to continue.");
    shot(*s, "compare-answers");
    language(*s, "ar");
    shot(*s, "compare-answers-ar");
    language(*s, "en");
    // Read before the click, because keeping an answer takes the panel away and its text with it.
    const std::string kept = text(*s, "return document.querySelector('[data-testid=compare-left-text]').textContent;");
    ASSERT_TRUE(click(*s, "[data-testid=compare-left-keep]"));
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=compare-panel]') &&"
                            " document.querySelectorAll('[data-testid=message-assistant]').length === 1", 10s))
        << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=message-assistant] [data-testid=message-content]').textContent;"), kept);
    // The same result is now asked of the app and not of the page. Each role is followed by a
    // space, hence the space at the end of the expected string.
    auto after = call_bridge(*s, "chat_messages", {{"threadId", compared}});
    ASSERT_TRUE(after.contains("ok")) << after;
    std::string roles;
    for (const auto& m : after["ok"]) roles += m["role"].get<std::string>() + " ";
    EXPECT_EQ(roles, "user assistant ");
    // This counts all assistant rows of the thread, not just those on the path shown. An answer
    // that was merely hidden would make it 2, so the one not kept has to be gone from the store.
    EXPECT_EQ(sql("SELECT count(*) FROM message WHERE thread_id = '" + compared + "' AND role = 'assistant'"),
              "[[1]]\n");
}

// Stops two replies in one thread, first with the button and then with Escape. The bigger model is
// used so that there is a reply still running to stop. In the stored check each row is written as
// its role, "<" and its parent's role, so "user<-" is the first question, which has no parent.
TEST_F(ChatScreen, ALongReplyStoppedKeepsItsTextAndTheComposerSendsAgain) {
    auto s = open(true, bigger_chat_model());
    ASSERT_TRUE(s);
    for (const bool by_escape : {false, true}) {
        type_and_send(*s, by_escape ? "Tell me more" : "Write a long story");
        // The stop waits for some text to arrive. Stopping earlier would leave an empty reply, and
        // the note about the answer above would not be the one to expect.
        ASSERT_TRUE(s->wait_for("const e = document.querySelector('[data-testid=streaming-text]'); return !!e && e.textContent.length > 0;", 120s))
            << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
        // type_and_send leaves the focus in the composer, so Escape is pressed there without
        // focusing anything again.
        if (by_escape)
            keys(*s, "\uE00C");
        else
            ASSERT_TRUE(click(*s, "[data-testid=composer-stop]"));
        ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-testid=finish-note]')].some(e => e.textContent ==="
                                " 'Stopped. The answer above is what was written so far.')", 10s))
            << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
        // With the field empty the send slot offers a live conversation, else Send.
        EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=composer-stop]') &&"
                                " !!document.querySelector('[data-testid=composer-send], [data-testid=live-button]')", 5s))
            << "the composer sends again at once";
        shot(*s, by_escape ? "chat-stopped-escape" : "chat-stopped-button");
    }
    // The stored replies end "cancelled" once the app has written them.
    bool cancelled = false;
    // The page can show the stop before the row is written, so the store is asked up to 50 times,
    // 200 ms apart, for about ten seconds in all.
    for (int i = 0; i < 50 && !cancelled; ++i) {
        // There are just two assistant rows in this test, so a 2 in the answer means that both
        // ended as cancelled; after the first alone it would read "[[1]]".
        cancelled = sql("SELECT count(*) FROM message WHERE role = 'assistant' AND finish = 'cancelled'").find('2') != std::string::npos;
        if (!cancelled) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(cancelled) << sql("SELECT role, finish FROM message");
    // The second question follows the stopped answer, so the path reads question, answer, question, answer.
    EXPECT_EQ(sql("SELECT group_concat(m.role || '<' || coalesce(p.role, '-'), ' ') FROM (SELECT * FROM message ORDER BY n) m"
                  " LEFT JOIN message p ON p.id = m.parent_id"),
              "[[\"user<- assistant<user user<assistant assistant<user\"]]\n");
    // No thread was made beforehand here, the first send made it, so its id is taken from the
    // address. The prefix is cut off and the encoding undone to get the stored id.
    const std::string thread = text(*s, "return decodeURIComponent(location.hash.slice('#/chat/'.length));");
    auto shown = call_bridge(*s, "chat_messages", {{"threadId", thread}});
    ASSERT_TRUE(shown.contains("ok")) << shown;
    std::string roles;
    for (const auto& m : shown["ok"]) roles += m["role"].get<std::string>() + " ";
    EXPECT_EQ(roles, "user assistant user assistant ");
}

// Stops the first answer and then its regeneration, so both versions are unfinished ones. A
// stopped version has to be counted like a finished one, and the older one has to stay within
// reach.
TEST_F(ChatScreen, AStoppedRegenerationShowsItsVersionsAtOnce) {
    auto s = open(true, bigger_chat_model());
    ASSERT_TRUE(s);
    const std::string streaming = "const e = document.querySelector('[data-testid=streaming-text]'); return !!e && e.textContent.length > 0;";
    type_and_send(*s, "Write a long story");
    ASSERT_TRUE(s->wait_for(streaming, 120s));
    ASSERT_TRUE(click(*s, "[data-testid=composer-stop]"));
    // The regenerate button is the sign that the first reply has ended on the page. Clicking on
    // before it is there would find nothing to regenerate.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=message-assistant] [data-testid=regenerate]')", 20s))
        << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
    ASSERT_TRUE(click(*s, "[data-testid=message-assistant] [data-testid=regenerate]"));
    ASSERT_TRUE(s->wait_for(streaming, 120s));
    ASSERT_TRUE(click(*s, "[data-testid=composer-stop]"));
    // No reload and no reopening: the stopped version shows where it stands among the versions.
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=version-count]')?.textContent === '2/2'", 20s))
        << text(*s, "return document.querySelector('[data-testid=screen-chat]').innerText;");
    shot(*s, "chat-stopped-version-2-of-2");
    ASSERT_TRUE(click(*s, "[data-testid=version-prev]"));
    EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=version-count]')?.textContent === '1/2'", 10s));
}

// Works through the list first and through memory second, in one session. Deleting the only thread
// leaves an empty list and no open chat, and the memory steps then start in a new thread whose
// first question carries the id that later steps use.
TEST_F(ChatScreen, RenamePinAndDeleteInTheListThenRememberInANewChat) {
    auto s = open(true);
    ASSERT_TRUE(s);
    ASSERT_FALSE(short_thread(*s).empty());
    type_and_send(*s, "Hello");
    ASSERT_TRUE(replied(*s));
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 1", 10s));
    ASSERT_TRUE(click(*s, "[data-testid=thread-actions]"));
    ASSERT_TRUE(click(*s, "[data-testid=thread-rename]"));
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'thread-rename-input'", 5s));
    // The title holds markup on purpose and ends with Enter in the same string. It has to come
    // back letter for letter, and the check after it looks for a real b element, which would mean
    // the title was read as HTML.
    keys(*s, "<b>Trip plans</b>\uE007");
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=thread-title]')?.textContent === '<b>Trip plans</b>'", 10s))
        << text(*s, "return document.querySelector('[data-testid=thread-list]').innerText;");
    EXPECT_EQ(text(*s, "return String(document.querySelectorAll('[data-testid=thread-list] b').length);"), "0") << "a title is text";
    ASSERT_TRUE(click(*s, "[data-testid=thread-actions]"));
    ASSERT_TRUE(click(*s, "[data-testid=thread-pin]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-group=pinned] [data-testid=thread-pinned]')", 10s));
    shot(*s, "chat-renamed-pinned");
    ASSERT_TRUE(click(*s, "[data-testid=thread-actions]"));
    ASSERT_TRUE(click(*s, "[data-testid=thread-delete]"));
    ASSERT_TRUE(click(*s, "[data-testid=thread-delete-confirm]"));
    // The deleted chat was the open one, so besides the row going, the page has to leave its
    // address and show the empty new chat.
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 0 && location.hash === '#/chat' &&"
                            " !!document.querySelector('[data-testid=chat-empty]')", 10s))
        << text(*s, "return location.hash + ' ' + document.body.innerText;");
    shot(*s, "chat-deleted");

    // A remember request is saved at once and shows under the message with
    // Undo; Undo forgets it and says so.
    ASSERT_FALSE(short_thread(*s).empty());
    type_and_send(*s, "Remember that my name is Ana.");
    // The card's test id ends in an id the test does not know, so the selector matches the part
    // before it. The text is compared by its beginning, since what follows is the saved memory.
    const std::string saved = "const e = document.querySelector('[data-testid=proposal-cards] [data-testid^=proposal-saved-]');"
                              " return !!e && e.textContent.startsWith('Saved to memory: ');";
    ASSERT_TRUE(s->wait_for(saved, 60s)) << text(*s, "return JSON.stringify(window.__tolvarTest.proposals()) + document.body.innerText;");
    ASSERT_TRUE(replied(*s));
    // Answers the number of stored memories, or -1 when the call fails or the field is missing, so
    // that a failure cannot pass for the expected 0 or 1.
    const auto memories = [&] {
        auto o = call_bridge(*s, "memory_overview", json::object());
        return o.contains("ok") ? o["ok"].value("memories", -1) : -1;
    };
    EXPECT_EQ(memories(), 1);
    EXPECT_TRUE(text(*s, "return document.querySelector('[data-testid=proposal-cards]').textContent;").find("You asked Tolvar to remember this.") !=
                std::string::npos);
    shot(*s, "chat-remember-saved");
    // The stored id of the question. The suggestion below is tied to it, and it is part of the
    // message's element id, which the keyboard steps use.
    const std::string user_id = text(*s, "return window.__tolvarTest.messages().find(m => m.role === 'user').id;");
    ASSERT_FALSE(user_id.empty());

    // A promise without a date: Approve asks for details and the form
    // opens on the date. The suggestion comes as the reply event would
    // bring it.
    s->execute("window.__tolvarTest.chatEvent({type: 'commitmentSuggestions', userMessageId: arguments[0], suggestions: [{suggestionId: 's1',"
               " userMessageId: arguments[0], sentence: '', what: 'send Dana the slides', toWhom: 'Dana', dueDate: ''}]}); return true;",
               {user_id});
    // The suggestion's id, s1, is part of the test ids, as in commitment-s1-approve. Its empty due
    // date is why the button reads "Add details" and the summary ends in "No date found".
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=commitment-s1-approve]')?.textContent === 'Add details'", 10s));
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=commitment-s1-summary]').textContent;"), "send Dana the slides · To Dana · No date found");
    ASSERT_TRUE(click(*s, "[data-testid=commitment-s1-approve]"));
    ASSERT_TRUE(s->wait_for("return document.activeElement?.id === 'commitment-s1-due'", 10s));
    shot(*s, "chat-commitment-form");
    // The language changes while the date form is open. English comes last because the steps after
    // the loop compare English words again.
    for (const char* lang : {"ar", "en"}) {
        auto changed = s->execute_async("window.__tolvarTest.updateSettings({language: arguments[0]}).then(arguments[1]);", {lang});
        ASSERT_TRUE(changed && !changed->is_string()) << lang;
        ASSERT_TRUE(s->wait_for("return document.documentElement.lang === '" + std::string(lang) + "'", 10s)) << lang;
        if (std::string(lang) == "ar") {
            EXPECT_EQ(text(*s, "return document.documentElement.dir;"), "rtl");
            shot(*s, "chat-remember-and-commitment-form-ar");
        }
    }
    // The focus is put back on the date field, so that the Escape below reaches the form.
    s->execute("document.getElementById('commitment-s1-due').focus(); return true;");
    keys(*s, "\uE00C");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=commitment-s1-approve]')", 10s)) << "Escape leaves the form";

    ASSERT_TRUE(click(*s, "[data-testid^=proposal-undo-]"));
    // The note and the missing saved card are asked for together: a note shown while the card
    // still says "Saved" would not do.
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=remember-note]')?.textContent === 'Removed from memory.' &&"
                            " !document.querySelector('[data-testid^=proposal-saved-]')", 30s))
        << text(*s, "return JSON.stringify(window.__tolvarTest.proposals());");
    EXPECT_EQ(memories(), 0);
    shot(*s, "chat-remember-undone");

    // By keys: the message's menu offers "Remember this", which proposes
    // what the message holds; Tab reaches the proposal's Accept and Enter
    // saves it.
    s->execute("document.getElementById('message-' + arguments[0]).focus(); return true;", {user_id});
    // From the message, Tab goes to its menu button and Enter opens the menu. The wait below shows
    // that the menu gave its first item the focus before the arrow keys are sent.
    keys(*s, "\uE004\uE007");
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'menu-copy'", 10s));
    // Two presses of the Down arrow lead from the first item to "Remember this". Putting another
    // item between them would change this count.
    keys(*s, "\uE015\uE015");
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'menu-remember'", 5s));
    keys(*s, "\uE007");
    // The menu has to give the focus back to the message, because the Tabs that follow count their
    // stops from there.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid^=proposal-accept-]') &&"
                            " document.activeElement?.id === 'message-' + " + json(user_id).dump(), 30s))
        << text(*s, "return JSON.stringify(window.__tolvarTest.proposals()) + document.querySelector('[data-testid=remember-note]')?.textContent;");
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=proposal-cards]').textContent;").find("Removed from memory."), std::string::npos)
        << "a new request clears the old note";
    shot(*s, "chat-proposal-pending");
    // The first Tab stops at the message's menu button, as it did above, and the second one at
    // Accept.
    keys(*s, "\uE004\uE004");
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid?.startsWith('proposal-accept-')", 5s))
        << text(*s, "return document.activeElement?.outerHTML ?? '';");
    keys(*s, "\uE007");
    ASSERT_TRUE(s->wait_for("return window.__tolvarTest.proposals().some(p => p.state === 'remembered') &&"
                            " document.querySelector('[data-testid^=proposal-done-]')?.textContent === 'Remembered'", 30s))
        << text(*s, "return JSON.stringify(window.__tolvarTest.proposals());");
    // Undo had brought the count back to 0, so this 1 comes from the accepted proposal and not
    // from the earlier request.
    EXPECT_EQ(memories(), 1);
    shot(*s, "chat-proposal-accepted");
}

// The row's menu stands beside the row (the title keeps its width), inside
// the window; a refused export is said in words; the delete question names
// the chat it deletes.
// Typed key by key, one line keeps the field one line high: it does not grow a
// little with every key.
TEST_F(ChatScreen, OneTypedLineKeepsTheMessageFieldOneLineHigh) {
    auto s = open(false);
    ASSERT_TRUE(s);
    // open() without a model does not wait for the composer, so the test does, before it measures
    // it.
    ASSERT_TRUE(s->wait_for("return !!document.getElementById('composer-message') && !document.querySelector('[data-testid=terms-gate]')", 30s));
    const std::string height = "return String(document.getElementById('composer-message').offsetHeight);";
    // The height of the empty field is the measure, so no pixel value is fixed here and a change
    // of font or padding does not break the test.
    const std::string empty = text(*s, height);
    s->execute("document.getElementById('composer-message').focus(); return true;");
    keys(*s, "Hello there, a short line");
    ASSERT_TRUE(s->wait_for("return document.getElementById('composer-message').value === 'Hello there, a short line'", 10s));
    // Any resizing that follows the last key gets two frames to happen before the height is read;
    // read too early, it could still be the old one.
    s->execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    EXPECT_EQ(text(*s, height), empty);
}

// The thread is made and named over the bridge, so neither a model nor a reply is needed. The
// reload makes the list read it, and the title's width is then measured before and after the menu
// opens.
TEST_F(ChatScreen, TheRowMenuOpensBesideTheRowAndTheDeleteQuestionNamesTheChat) {
    auto s = open(false);
    ASSERT_TRUE(s);
    auto made = call_bridge(*s, "chat_thread_create", json::object());
    ASSERT_TRUE(made.contains("ok")) << made;
    const std::string id = made["ok"]["id"];
    ASSERT_TRUE(call_bridge(*s, "chat_thread_update", {{"id", id}, {"title", "Trip plans"}}).contains("ok"));
    s->execute("location.reload(); return true;");
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=thread-row]').length === 1 &&"
                            " !document.querySelector('[data-testid=terms-gate]')", 30s))
        << text(*s, "return document.body.innerText;");
    const std::string title_width = "return String(document.querySelector('[data-testid=thread-title]').getBoundingClientRect().width);";
    const std::string before = text(*s, title_width);
    ASSERT_TRUE(click(*s, "[data-testid=thread-actions]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=thread-menu]')", 5s));
    // The menu may be placed after it is first drawn, so two frames pass before its edges are
    // read.
    s->execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    // Edges are in window coordinates, so they compare directly with innerWidth and innerHeight.
    // "Outside" means fully above or fully below the row: with a row from 100 to 140, a menu
    // starting at 140 passes and one starting at 130 fails. The raw edges travel along in the
    // answer, so a failure prints the numbers.
    auto placed = s->execute(
        "const r = document.querySelector('[data-testid=thread-row]').getBoundingClientRect();"
        "const m = document.querySelector('[data-testid=thread-menu]').getBoundingClientRect();"
        "return JSON.stringify({ outside: m.bottom <= r.top || m.top >= r.bottom,"
        " inside: m.left >= 0 && m.top >= 0 && m.right <= innerWidth && m.bottom <= innerHeight,"
        " shown: m.width > 0 && m.height > 0, row: [r.top, r.bottom], menu: [m.left, m.top, m.right, m.bottom] });");
    ASSERT_TRUE(placed && placed->is_string());
    const auto box = json::parse(placed->get<std::string>());
    EXPECT_TRUE(box["shown"].get<bool>()) << box;
    EXPECT_TRUE(box["outside"].get<bool>()) << box;
    EXPECT_TRUE(box["inside"].get<bool>()) << box;
    EXPECT_EQ(text(*s, title_width), before) << "the open menu squeezes the title";
    shot(*s, "chat-row-menu");
    // The export names the file it wrote, in the folder picked.
    ASSERT_TRUE(click(*s, "[data-testid=thread-export-markdown]"));
    // The notice has to be the success message and name a .md file. Other words, such as a
    // refusal, do not match, and an absent notice counts as empty text.
    EXPECT_TRUE(s->wait_for("return /^Saved to .*\\.md$/.test(document.querySelector('[data-testid=thread-notice-text]')?.textContent ?? '')", 10s))
        << text(*s, "return document.querySelector('[data-testid=thread-list]').innerText;");
    const std::string saved = text(*s, "return document.querySelector('[data-testid=thread-notice-text]').textContent;");
    // "Saved to " is nine characters long, so the path starts at index 9. Its folder has to be the
    // one given to the app as the picked folder in options().
    EXPECT_EQ(std::filesystem::path(saved.substr(9)).parent_path(), picks.path()) << saved;
    ASSERT_TRUE(saved.starts_with("Saved to ")) << saved;
    // The words on the page are not taken as proof: the file named there has to exist on disk.
    EXPECT_TRUE(std::filesystem::is_regular_file(saved.substr(9))) << saved;
    ASSERT_TRUE(click(*s, "[data-testid=thread-actions]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=thread-menu]')", 5s));
    ASSERT_TRUE(click(*s, "[data-testid=thread-delete]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=thread-confirm]')", 5s));
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=thread-confirm] p').textContent;"),
              "Delete \u201cTrip plans\u201d and its attachments? This cannot be undone.");
}

// 50 and 51 lie on either side of the limit: the first is the largest list drawn whole, the second
// the smallest that is virtualised. Moving the limit means changing both numbers and the branch
// below.
TEST_F(ChatScreen, FiftyMessagesRenderEveryRowAndFiftyOneAreVirtualised) {
    auto s = open(true);
    ASSERT_TRUE(s);
    for (const int n : {50, 51}) {
        // The tool writes the messages straight into the app's data, so no reply has to be
        // generated. The id it prints is the thread to open.
        auto seeded = run_tool("chat seed " + dir() + " " + std::to_string(n) + " 'Long chat'");
        ASSERT_EQ(seeded.status, 0) << seeded.text;
        const std::string id = seeded.json["id"];
        s->execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {id});
        // data-count tells how many messages the list holds, whether or not their rows are drawn,
        // so it works as the sign of a loaded thread in both cases.
        ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=message-list]')?.dataset.count === '" + std::to_string(n) + "'", 10s))
            << text(*s, "return document.body.innerText.slice(0, 400);");
        const std::string rendered = text(*s, "return String(document.querySelectorAll('[data-testid=message-list] article').length);");
        const std::string virtual_ = text(*s, "return document.querySelector('[data-testid=message-list]').dataset.virtual;");
        if (n == 50) {
            EXPECT_EQ(rendered, "50");
            EXPECT_EQ(virtual_, "false");
        } else {
            EXPECT_EQ(virtual_, "true");
            EXPECT_LT(std::stoi(rendered), 51) << "only the rows in view and the overscan are drawn";
            // Up to 48 pixels from the bottom counts as the end. A list 5000 high in a view of 700
            // passes from a scroll position of 4252 on.
            EXPECT_TRUE(s->wait_for("const l = document.querySelector('[data-testid=message-list]');"
                                    " return l.scrollHeight - l.clientHeight - l.scrollTop <= 48;", 5s))
                << "the list opens at its end";
        }
        shot(*s, "chat-seeded-" + std::to_string(n));
    }
}

// With pages of 200, the 450 messages come as 200, then 400, then 450, the last page holding the
// remaining 50.
TEST_F(ChatScreen, ALongChatOpensOnItsNewestPageAndOlderPagesComeAboveOnScroll) {
    auto s = open(true);
    ASSERT_TRUE(s);
    auto seeded = run_tool("chat seed " + dir() + " 450 'Very long chat'");
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    const std::string id = seeded.json["id"];
    s->execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {id});
    // Has no semicolon at the end, so it serves as a script of its own and also as the start of a
    // comparison.
    const std::string count = "return document.querySelector('[data-testid=message-list]')?.dataset.count";
    ASSERT_TRUE(s->wait_for(count + " === '200'", 10s)) << text(*s, count) << text(*s, "return document.body.innerText.slice(0, 400);");
    ASSERT_TRUE(s->wait_for("const l = document.querySelector('[data-testid=message-list]');"
                            " return l.scrollHeight - l.clientHeight - l.scrollTop <= 48;", 5s));
    for (const char* expected : {"400", "450"}) {
        // Reaching the top is what asks for the next older page. In the second round the list has
        // moved away from the top, so setting 0 scrolls again.
        s->execute("document.querySelector('[data-testid=message-list]').scrollTop = 0; return true;");
        ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=message-list]').dataset.count === '" +
                                    std::string(expected) + "'", 10s))
            << text(*s, count);
        // New rows come in above those in view. Were the scroll position left at 0, the view would
        // jump to the oldest of them; more than 1000 pixels shows that it was moved down by what
        // was added.
        EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=message-list]').scrollTop > 1000;", 5s))
            << "the rows in view stay where they were";
    }
}

// A long conversation list opens on its first page, draws only the rows
// near the view, and reads the next pages as the end is scrolled to.
TEST_F(ChatScreen, ALongConversationListReadsItsPagesAsItScrolls) {
    // 130 conversations make three pages, 50, 100 and 130, so the list has to read on twice, and
    // the last page is a short one.
    auto s = open(false);
    ASSERT_TRUE(s);
    std::string oldest;
    for (int i = 0; i < 130; ++i) {
        auto made = call_bridge(*s, "chat_thread_create", json::object());
        ASSERT_TRUE(made.contains("ok")) << made;
        // The first one made is the oldest and so belongs at the very end of the list; it is
        // looked for there once all pages are read.
        if (i == 0) oldest = made["ok"]["id"];
        ASSERT_TRUE(call_bridge(*s, "chat_thread_update", {{"id", made["ok"]["id"]}, {"title", "Chat " + std::to_string(i)}}).contains("ok"));
    }
    s->execute("location.reload(); return true;");
    // An expression without "return", so that it can be set into the longer scripts below.
    const std::string rows = "document.querySelector('[data-testid=thread-list] [data-count]')";
    ASSERT_TRUE(s->wait_for("return " + rows + "?.dataset.count === '50' && !!document.querySelector('[data-testid=thread-list-more]')", 30s))
        << text(*s, "return document.body.innerText;");
    // Scroll whatever scrolls the list to its end until every page is read.
    const std::string to_end =
        "let e = document.querySelector('[data-testid=thread-list]');"
        " while (e && !(e.scrollHeight > e.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(e).overflowY))) e = e.parentElement;"
        " if (e) e.scrollTop = e.scrollHeight;";
    // wait_for runs the script over and over, and each run scrolls to the end again. That is
    // needed because every page read makes the list longer and moves its end away.
    ASSERT_TRUE(s->wait_for(to_end + " return " + rows + ".dataset.count === '130' && !document.querySelector('[data-testid=thread-list-more]')", 20s))
        << text(*s, "return " + rows + ".dataset.count;");
    EXPECT_EQ(text(*s, "return " + rows + ".dataset.virtual;"), "true");
    // Scrolls on while waiting, since the last rows may be drawn only after the scroll has taken
    // effect.
    ASSERT_TRUE(s->wait_for(to_end + " return !!document.querySelector('[data-testid=thread-row][data-id=\"" + oldest + "\"]');", 10s))
        << "the oldest conversation is drawn at the end";
    // Fewer than 100 of the 130 rows may exist on the page. The bound is loose on purpose, as the
    // exact number depends on row height and window size.
    EXPECT_LT(std::stoi(text(*s, "return String(document.querySelectorAll('[data-testid=thread-row]').length);")), 100)
        << "rows far from the view are not drawn";
    shot(*s, "chat-long-list-end");
}

// Enter without a model has to leave everything as it was: the text stays in the field, no
// question appears on the page and no thread is made in the store.
TEST_F(ChatScreen, WithoutAModelEnterSaysSoAndSendsNothing) {
    auto s = open(false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=chat-no-model]')", 10s))
        << text(*s, "return document.body.innerText;");
    type_and_send(*s, "Hello");
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=composer-no-model]')?.textContent === 'No model is installed yet.'", 5s));
    EXPECT_EQ(text(*s, "return document.getElementById('composer-message').value;"), "Hello") << "the text stays";
    EXPECT_EQ(text(*s, "return String(document.querySelectorAll('[data-testid=message-user]').length);"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM thread").find('0') != std::string::npos, true) << sql("SELECT count(*) FROM thread");
    shot(*s, "chat-no-model");
}

// Keys at 15 ms apiece, as a fast typist sends them, each land in the field
// (the composer and the backup's folder); Ctrl+N, pressed from the
// conversation list, leaves the keyboard in the new chat's composer.
TEST_F(ChatScreen, FastKeysAllLandAndCtrlNTypesIntoTheNewChat) {
    auto s = open(false);
    ASSERT_TRUE(s);
    // Like keys(), with a pause of 15 ms after each key. It takes one byte at a time, so it is for
    // ASCII text.
    auto paced = [&](const std::string& text) {
        json list = json::array();
        for (char c : text) {
            list.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
            list.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
            list.push_back({{"type", "pause"}, {"duration", 15}});
        }
        s->command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    };
    // Every key typed into the field with that id is in it.
    auto keeps_every_key = [&](const std::string& id, const std::string& typed) {
        // A script expression for the field, looked up anew at each use, so a field drawn again
        // while typing is still the one that is read.
        const std::string field = "document.getElementById(" + json(id).dump() + ")";
        s->execute(field + ".focus(); return true;");
        paced(typed);
        EXPECT_TRUE(s->wait_for("return " + field + ".value === " + json(typed).dump(), 5s))
            << id << ": " << text(*s, "return " + field + ".value;");
    };
    keeps_every_key("composer-message", "the quick brown fox jumps over the lazy dog 0123456789");
    ASSERT_TRUE(go(*s, "#/settings/export"));
    ASSERT_TRUE(s->wait_for("return !!document.getElementById('backup-folder')", 10s));
    keeps_every_key("backup-folder", "/tmp/exports/tolvar-backup-of-the-whole-year");

    // From the conversation list's search, Ctrl+N and the words go to the new
    // chat's composer (emptied first: a new chat keeps its own draft).
    ASSERT_TRUE(go(*s, "#/chat"));
    // The composer is on this screen and not on the settings screen, so it has to be back before
    // it is emptied.
    ASSERT_TRUE(s->wait_for("return !!document.getElementById('composer-message')", 10s));
    // Calling the prototype's own setter goes past any value property the page has put on the
    // element, and the input event then tells the page of the change. Setting the value alone
    // could leave the page with the old draft.
    ASSERT_TRUE(s->execute("const f = document.getElementById('composer-message');"
                           " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, '');"
                           " f.dispatchEvent(new Event('input', {bubbles: true})); return true;"));
    s->execute("document.querySelector('[data-testid=thread-search]').focus(); return true;");
    s->command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", json::array({
        {{"type", "keyDown"}, {"value", "\uE009"}}, {{"type", "keyDown"}, {"value", "n"}},
        {{"type", "keyUp"}, {"value", "n"}}, {{"type", "keyUp"}, {"value", "\uE009"}}})}}})}});
    // The words are typed only once the composer has the focus, or the first of them could land in
    // the search field.
    EXPECT_TRUE(s->wait_for("return document.activeElement && document.activeElement.id === 'composer-message'", 5s))
        << text(*s, "return document.activeElement ? document.activeElement.outerHTML.slice(0, 200) : 'none';");
    paced("next question");
    EXPECT_TRUE(s->wait_for("return document.getElementById('composer-message').value === 'next question'", 5s))
        << text(*s, "return document.getElementById('composer-message').value;");
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=thread-search]').value;"), "") << "the list got no key";
}

// A model added by the tool while the app runs, and then removed, reaches
// the open chat screen without a reload, and ends the no-model notice.
TEST_F(ChatScreen, AModelTheToolImportsAppearsWithoutARestart) {
    // The app starts without a model, and Enter brings up the composer's notice, so there is a
    // notice on screen that the import has to end.
    auto s = open(false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=chat-no-model]')", 10s));
    type_and_send(*s, "Hello");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=composer-no-model]')", 5s));
    // A mark on the window is lost when a page loads again, so finding it later shows that the
    // screen changed in place.
    s->execute("window.__notReloaded = true; return true;");
    fs::copy_file(tiny_chat_model(), picks.path() / "tiny.gguf");
    // The import runs in a process of its own, outside the app, so the app has to notice the
    // change by itself. The page gets five seconds to show it.
    auto imported = run_tool("models import " + dir() + " " + (picks.path() / "tiny.gguf").string());
    ASSERT_EQ(imported.status, 0) << imported.text;
    EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=chat-no-model]') &&"
                            " !!document.querySelector('[data-testid=composer]')", 5s))
        << text(*s, "return document.body.innerText;");
    EXPECT_FALSE(s->execute("return !!document.querySelector('[data-testid=composer-no-model]');")->get<bool>())
        << "the no-model notice goes once a model is here";
    EXPECT_EQ(s->execute("return window.__notReloaded === true;"), true) << "the page was not reloaded";
    // The same has to work the other way: with its one model removed, the open screen goes back to
    // the no-model state.
    ASSERT_EQ(run_tool("models remove " + dir() + " " + imported.json["id"].get<std::string>()).status, 0);
    EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=chat-no-model]')", 5s));
}

// Real key presses through the X server, 15 ms apart, into the focused
// field of the app's window: the edit box of a sent question and the
// export's folder field keep every key.
TEST_F(ChatScreen, FieldsKeepEveryKeyTypedFifteenMillisecondsApart) {
    auto s = open(true);
    ASSERT_TRUE(s);
    ASSERT_FALSE(short_thread(*s).empty());
    type_and_send(*s, "hello");
    ASSERT_TRUE(replied(*s));
    const std::string typed = " and then some more words, typed quickly: 12345 / tail";
    // One case: a name for messages, the script that brings the field up, the field's selector,
    // and the text it must hold before typing starts.
    struct Field {
        std::string name, open, selector, before;
    };
    const std::vector<Field> fields = {
        {"edit box",
         "[...document.querySelectorAll('[data-testid=message-user] .message-actions button')].find((b) => b.textContent === 'Edit').click();",
         "#composer-message", "hello"},
        {"export folder", "location.hash = '#/settings/export';", "#backup-folder", "/tmp/out"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        s->execute(f.open + " return true;");
        ASSERT_TRUE(s->wait_for("return !!document.querySelector(" + json(f.selector).dump() + ")", 10s));
        // The folder field gets its starting text here. The edit box is not filled by the test,
        // since editing the question has to put "hello" there itself.
        if (f.selector == "#backup-folder") {
            s->execute("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                       " e.dispatchEvent(new Event('input', {bubbles: true})); return true;",
                       {f.selector, f.before});
        }
        // Each try also sets the focus and moves the caret to the end, so the typed text is added
        // after what is there. It passes only when the field holds the starting text and has the
        // focus, which is where the X server's keys will go.
        ASSERT_TRUE(s->wait_for("const e = document.querySelector(" + json(f.selector).dump() + "); e.focus();"
                                " e.setSelectionRange(e.value.length, e.value.length);"
                                " return e.value === " + json(f.before).dump() + " && document.activeElement === e;", 10s));
        ASSERT_TRUE(x_type_app(*s, typed));
        // The value must be the starting text and the typed text joined, so a lost, doubled or
        // swapped key fails it.
        EXPECT_TRUE(s->wait_for("return document.querySelector(" + json(f.selector).dump() + ").value === " +
                                    json(f.before + typed).dump(),
                                10s))
            << text(*s, "return document.querySelector(" + json(f.selector).dump() + ").value;");
        shot(*s, "fast-keys-" + std::string(f.selector == "#backup-folder" ? "export-folder" : "edit-box"));
    }
}

// A question typed through the X server 15 ms a key and Send pressed with
// the pointer at once, in English and Arabic, then the same for "Save as new
// version": what goes is the whole typed text, it is answered, and no key
// behind the click lands on the Stop that takes Send's place.
TEST_F(ChatScreen, AQuestionSentTheMomentItIsTypedGoesWholeAndIsAnswered) {
    auto s = open(true);
    ASSERT_TRUE(s);
    // The newest question in the store. The row comes back as JSON text, so what is looked for is
    // quoted in the same way, which covers the quotation marks around it too.
    const auto last_user = [&] { return sql("SELECT content FROM message WHERE role = 'user' ORDER BY n DESC LIMIT 1"); };
    const auto quoted = [](const std::string& words) { return json(words).dump(); };
    // Each key takes the page 100 ms, as on a heavily loaded machine, so keys
    // typed 15 ms apart are still queued when the press comes, and the page
    // is handed them for longer than the longest wait of a press.
    s->execute("document.addEventListener('keydown', () => { const t = performance.now(); while (performance.now() - t < 100); }, true); return true;");
    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        if (lang != "en") language(*s, lang);
        // A new thread for each language, so that replied() cannot be satisfied by the reply of
        // the round before.
        ASSERT_FALSE(short_thread(*s).empty());
        s->execute("document.getElementById('composer-message').focus(); return true;");
        // The place to press is found before typing. Asking the busy page for it afterwards would
        // wait for the queued keys and take away the very overlap this test is about.
        const json send_at = middle_of(*s, "[data-testid=composer-send-slot]");
        ASSERT_TRUE(send_at.is_array());
        const std::string question = "What colour is fresh green grass in the early morning light, after a night of rain?";
        // The question has 83 characters. At 15 ms each they are typed in about 1.2 seconds, while
        // the page needs at least 8.3 seconds for them, so most are still waiting when the press
        // arrives.
        ASSERT_TRUE(x_type_app(*s, question));
        ASSERT_TRUE(press_at(*s, send_at));
        ASSERT_TRUE(replied(*s));
        EXPECT_NE(last_user().find(quoted(question)), std::string::npos) << last_user();
        EXPECT_EQ(text(*s, "return document.getElementById('composer-message').value;"), "") << "a key after the send stayed behind";
        // Stop takes the place of Send, so a late key or click could end the reply before its
        // first word. The note for that case is looked for in the language of this round.
        EXPECT_EQ(s->execute("return [...document.querySelectorAll('[data-testid=message-assistant]')].at(-1)?.textContent.includes("
                             + quoted(lang == "en" ? "Stopped before any answer." : "توقف قبل أي إجابة.") + ")"), false)
            << "the reply was stopped";
        shot(*s, "sent-at-once-" + lang);

        // The same question changed and saved as a new version the moment it
        // is typed; the model pill stays where it was while it is edited.
        const std::string pill = "const r = document.querySelector('[data-testid=composer-model]').getBoundingClientRect();"
                                 " return [Math.round(r.left), Math.round(r.width)];";
        // Measured before the edit begins and rounded to whole pixels, so a fraction of a pixel
        // does not count as movement.
        const auto pill_before = s->execute(pill);
        s->execute("[...document.querySelectorAll('[data-testid=message-user]')].at(-1).querySelector('.message-actions button[title=' +"
                   " JSON.stringify(arguments[0]) + ']').click(); return true;", {lang == "en" ? "Edit as a new version" : "تعديل كإصدار جديد"});
        // Editing has to fill the field with the old question, give it the focus and enable Send
        // before anything is typed.
        ASSERT_TRUE(s->wait_for("const e = document.getElementById('composer-message'); return e.value === " + quoted(question) +
                                " && document.activeElement === e && !!document.querySelector('[data-testid=composer-send]:not([disabled]):not([aria-disabled=true])')", 10s));
        EXPECT_EQ(s->execute(pill), pill_before) << "the model pill moved as the edit began";
        // With everything selected, the first key replaces the old question, so the stored text
        // has to be the poem alone.
        s->execute("const e = document.getElementById('composer-message'); e.setSelectionRange(0, e.value.length); return true;");
        const std::string poem = "Write a short poem about the quiet sea at dawn and the first boats going out";
        ASSERT_TRUE(x_type_app(*s, poem));
        ASSERT_TRUE(press_at(*s, middle_of(*s, "[data-testid=composer-send-slot]")));
        // The thread already has a finished reply with a speed line, so the new question has to be
        // on the page before replied() is asked. Its first 20 characters are enough to tell it
        // from the old one.
        ASSERT_TRUE(s->wait_for("return !![...document.querySelectorAll('[data-testid=message-user]')].at(-1)?.textContent.includes(" + quoted(poem.substr(0, 20)) + ")", 20s));
        ASSERT_TRUE(replied(*s));
        EXPECT_NE(last_user().find(quoted(poem)), std::string::npos) << last_user();
        EXPECT_EQ(text(*s, "return document.getElementById('composer-message').value;"), "");
    }
}

// The attach tray of a new chat while the model loads beside it, in
// English and Arabic. Every key typed into its path field stays, attaching makes no chat, a
// refusal names its cause and goes once the path changes, and Escape and
// the close button leave the tray. The one chat is made by the send, and it
// holds the file.
TEST_F(ChatScreen, TheAttachTrayKeepsEveryKeyWhileTheModelLoadsAndMakesNoChatBeforeASend) {
    auto s = open(true);
    ASSERT_TRUE(s);
    const fs::path file = picks.path() / "notes-for-the-garden-visit.txt";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the app is asked to read it.
    std::ofstream(file) << "Water the roses on Tuesday.\n";
    const auto chats = [&] { return sql("SELECT count(*) AS n FROM thread"); };
    // The number of chats before anything is attached. It is compared as text after each step that
    // must not make one, and has one added to it at the end.
    const std::string before = chats();
    // A fatal assertion inside a lambda leaves only the lambda. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, so that the test does not go on without an open tray.
    const auto open_tray = [&] {
        ASSERT_TRUE(click(*s, "[data-testid=composer-plus-btn]"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=plus-attach]')", 5s));
        ASSERT_TRUE(click(*s, "[data-testid=plus-attach]"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=attach-path]')", 5s));
    };
    const auto field_value = [&] { return text(*s, "return document.querySelector('[data-testid=attach-path]')?.value ?? 'no field';"); };
    // The words expected in one language: for a path with no file, and for a picture in a format
    // that cannot be read.
    struct Words {
        std::string lang, no_file, heic;
    };
    const std::vector<Words> languages = {
        {"en", "There is no file at that path.",
         "This picture is in the HEIC format, which this computer cannot read. Save it as PNG or JPEG and attach it again."},
        {"ar", "لا يوجد ملف في هذا المسار.",
         "هذه الصورة بتنسيق HEIC، وهذا الحاسوب لا يستطيع قراءته. احفظها بتنسيق PNG أو JPEG ثم أرفقها مرة أخرى."},
    };
    const fs::path pictures = fs::path(TOLVAR_SOURCE_DIR) / "tests" / "fixtures" / "pictures";
    fs::copy_file(pictures / "tiny.heic", picks.path() / "IMG_4410.heic");
    fs::copy_file(pictures / "plasma.webp", picks.path() / "plasma.webp");  // 16 KB, 1 MB once written anew as PNG
    // A BMP whose information header has a size no BMP has: refused as a BMP, as the engine and the words reader refuse it.
    fs::copy_file(pictures / "broken-bmp" / "header-41.bmp", picks.path() / "scan.bmp");
    // Types with real key presses into the focused path field and checks that all of it arrived.
    // On failure it prints the field, the engine states seen and the focused element, which shows
    // what the page was doing when a key was lost.
    const auto type_path = [&](const std::string& typed) {
        ASSERT_TRUE(x_type_app(*s, typed));
        EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=attach-path]')?.value === " + json(typed).dump(), 5s))
            << field_value() << " " << s->execute("return [window.__tolvarTest.engineSeen, document.activeElement?.dataset?.testid];")->dump();
    };

    for (const auto& w : languages) {
        SCOPED_TRACE(w.lang);
        language(*s, w.lang);
        ASSERT_TRUE(go(*s, "#/chat"));
        ASSERT_TRUE(s->wait_for("return window.__tolvarTest.openThread() === null && !!document.querySelector('[data-testid=composer-plus-btn]')", 10s));
        // The engine is unloaded in each round, so that the second language also gets a load that
        // runs while the path is typed. The wait for "stopped:" keeps the old state from being
        // taken for the new one.
        ASSERT_TRUE(call_bridge(*s, "engine_unload", json::object()).contains("ok"));
        ASSERT_TRUE(s->wait_for("return window.__tolvarTest.engineSeen.at(-1)?.startsWith('stopped:')", 20s))
            << s->execute("return window.__tolvarTest.engineSeen;")->dump();
        ASSERT_NO_FATAL_FAILURE(open_tray());
        // The model starts loading as the first key goes in.
        s->execute("window.__tolvarTest.engineSeen = []; const f = document.querySelector('[data-testid=attach-path]'); f.focus();"
                   " f.addEventListener('input', () => { if (!window.__loadAsked) { window.__loadAsked = true;"
                   " window.webkit.messageHandlers.tolvar.postMessage({cmd: 'engine_load', args: {modelId: arguments[0]}}); } }, {once: true});"
                   " window.__loadAsked = false; return true;", {model_id});
        ASSERT_NO_FATAL_FAILURE(type_path(file.string()));
        // The list of states was emptied just before typing, so a "starting:" in it belongs to
        // this load. With "ready:" as the last entry the load has run its full course beside the
        // typing.
        EXPECT_TRUE(s->wait_for("return window.__tolvarTest.engineSeen.some((e) => e.startsWith('starting:')) &&"
                                " window.__tolvarTest.engineSeen.at(-1).startsWith('ready:')", 60s))
            << s->execute("return window.__tolvarTest.engineSeen;")->dump();

        ASSERT_TRUE(click(*s, "[data-testid=attach-path-go]"));
        // The chip has to appear and the tray has to close. On failure the refusal shown in the
        // tray, if there is one, is printed.
        EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=composer-file]') && !document.querySelector('[data-testid=attach-tray]')", 10s))
            << text(*s, "return document.querySelector('[data-testid=attach-problem]')?.textContent ?? '';");
        EXPECT_EQ(chats(), before) << "attaching made a chat";
        // No thread is open either: the file waits in the composer of a chat that does not exist
        // yet.
        EXPECT_EQ(s->execute("return window.__tolvarTest.openThread();"), nullptr);

        // A path with nothing there says so, in this language, until the path changes.
        ASSERT_NO_FATAL_FAILURE(open_tray());
        s->execute("const f = document.querySelector('[data-testid=attach-path]'); f.value = arguments[0];"
                   " f.dispatchEvent(new Event('input', {bubbles: true})); return true;", {(picks.path() / "nowhere.txt").string()});
        ASSERT_TRUE(click(*s, "[data-testid=attach-path-go]"));
        EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=attach-problem]')?.textContent === " + json(w.no_file).dump(), 10s))
            << text(*s, "return document.querySelector('[data-testid=attach-problem]')?.textContent ?? 'none';");
        s->execute("const f = document.querySelector('[data-testid=attach-path]'); f.focus(); f.setSelectionRange(f.value.length, f.value.length); return true;");
        // One more character makes it a different path, and that alone has to take the refusal
        // away, without another attempt to attach.
        ASSERT_TRUE(x_type_app(*s, "x"));
        EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=attach-problem]')", 5s)) << "the refusal outlived its path";
        EXPECT_EQ(chats(), before);

        // Escape from the field leaves the tray, and so does its close button.
        keys(*s, "\uE00C");
        // Closing with Escape gives the focus back to the button that opened the tray, so a
        // keyboard user goes on from there.
        EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=attach-tray]') &&"
                                " document.activeElement?.dataset.testid === 'composer-plus-btn'", 5s));
        ASSERT_NO_FATAL_FAILURE(open_tray());
        ASSERT_TRUE(click(*s, "[data-testid=attach-close]"));
        EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=attach-tray]')", 5s));
        shot(*s, "attach-tray-" + w.lang);

        // A picture is judged by its bytes under its own name: a HEIC, and
        // a BMP no decoder here reads, are refused in words that name the kind, a WebP attached with its
        // chip saying the person's file's size, not that of the PNG made
        // from it. The chip is taken off again.
        const auto attach_path = [&](const fs::path& path) {
            // Sets the whole path at once and announces it with an input event. Typing key by key
            // was checked above, so these steps need not repeat it.
            s->execute("const f = document.querySelector('[data-testid=attach-path]'); f.value = arguments[0];"
                       " f.dispatchEvent(new Event('input', {bubbles: true})); return true;", {path.string()});
            ASSERT_TRUE(click(*s, "[data-testid=attach-path-go]"));
        };
        ASSERT_NO_FATAL_FAILURE(open_tray());
        ASSERT_NO_FATAL_FAILURE(attach_path(picks.path() / "IMG_4410.heic"));
        EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=attach-problem]')?.textContent === " + json(w.heic).dump(), 10s))
            << text(*s, "return document.querySelector('[data-testid=attach-problem]')?.textContent ?? 'none';");
        ASSERT_NO_FATAL_FAILURE(attach_path(picks.path() / "scan.bmp"));
        // The refusal of a BMP is the same sentence with the other format's name, so the expected
        // text is made by replacing "HEIC". Both languages write it in Latin letters, so it is
        // found in each.
        std::string bmp = w.heic;
        bmp.replace(bmp.find("HEIC"), 4, "BMP");
        EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=attach-problem]')?.textContent === " + json(bmp).dump(), 20s))
            << text(*s, "return document.querySelector('[data-testid=attach-problem]')?.textContent ?? 'none';");
        ASSERT_NO_FATAL_FAILURE(attach_path(picks.path() / "plasma.webp"));
        const std::string picture_chip = "[...document.querySelectorAll('[data-testid=composer-file]')].find((c) => c.textContent.includes('plasma.webp'))";
        // Finding the chip by file name keeps it apart from the notes file, which stays attached.
        EXPECT_TRUE(s->wait_for("return " + picture_chip + "?.textContent.includes('16 KB') === true", 10s))
            << text(*s, "return " + picture_chip + "?.textContent ?? 'no chip';");
        // The picture is taken off again so that each round leaves just the notes file. Two rounds
        // leave two chips, the number expected after the loop.
        s->execute("(" + picture_chip + ")?.querySelector('[data-testid=composer-file-remove]')?.click(); return true;");
        EXPECT_TRUE(s->wait_for("return !(" + picture_chip + ")", 10s));
    }

    // The send makes the chat, with the file; the file chip stayed through both languages.
    EXPECT_EQ(s->execute("return document.querySelectorAll('[data-testid=composer-file]').length;"), 2);
    type_and_send(*s, "What do my notes say?");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=message-user]')", 20s))
        << text(*s, "return String(window.__tolvarTest.chatNotice());");
    // The answer itself does not matter here, so it is stopped if it is still running. A short
    // reply may end before the button is seen, so its absence is no failure.
    if (s->wait_for("return !!document.querySelector('[data-testid=composer-stop]')", 5s)) click(*s, "[data-testid=composer-stop]");
    EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=composer-stop]')", 30s));
    // Dropping the first two characters leaves the number at the front, and stoi stops at the
    // bracket after it. "[[0]]" gives 0, and one more makes the expected "[[1]]" with its newline.
    EXPECT_EQ(chats(), "[[" + std::to_string(std::stoi(before.substr(2)) + 1) + "]]\n") << "the send made one chat";
    // The question's stored row has to name the file, which shows that the attachment moved from
    // the composer into the chat made by the send.
    EXPECT_NE(sql("SELECT attachments_json FROM message WHERE role = 'user'").find("notes-for-the-garden-visit.txt"), std::string::npos)
        << sql("SELECT attachments_json FROM message");
}

}  // namespace
}  // namespace tolvar::testing
