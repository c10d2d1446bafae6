// The agent panel of the real app under Xvfb, over WebDriver, in English and
// Arabic: the Agent switch arms one message, the engine program answers from
// a written script (a plan, two clock rounds, then a change the person is
// asked about in round three) in a chat of an assistant with two tools, the panel shows the plan with step 3 of 8
// current, and after a denial the task ends finished. Each state leaves a
// screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::agent_panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Types into whatever element has the focus, so the caller focuses a field first. Each character
// becomes a keyDown and keyUp pair, and the whole text goes out as one request.
void press(WebDriverSession& s, const std::string& text) {
    json list = json::array();
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 character. The Enter key U+E007 is EE 80 87,
        // so 0xEE gives 3 and the key stays one value; cut into bytes it would be invalid text in
        // the JSON.
        const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        list.push_back({{"type", "keyDown"}, {"value", text.substr(i, len)}});
        list.push_back({{"type", "keyUp"}, {"value", text.substr(i, len)}});
        i += len;
    }
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
}

// Writes a tool call the way the model would put it in its reply. A tool without arguments needs
// json::object(), since a default json value would be dumped as null rather than as empty braces.
std::string call_block(const std::string& name, const json& arguments) {
    return "<tool_call>" + json{{"name", name}, {"arguments", arguments}}.dump() + "</tool_call>";
}

// The step and finished texts are compared whole with the page's textContent, so they must match
// the app's wording in that language to the letter. The language code also ends the screenshot
// names.
struct Words {
    std::string lang, step, finished;
};

// Both folders are fixture members while the session is a local of the test body, so the app is
// given up before its data, script and kept requests are removed.
class AgentPanel : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    std::string dir() const { return (home.path() / "tolvar").string(); }
    fs::path script() const { return work.path() / "engine-script.txt"; }
    fs::path requests() const { return fs::path(script().string() + ".requests"); }
    // Adds to the end of the script, so replies queued earlier keep their place. The stream closes
    // on return, which puts the text on disk before the caller's next step.
    void then_replies(const std::vector<std::string>& replies) {
        std::ofstream out(script(), std::ios::app);
        for (const auto& r : replies) out << r << "\n---reply---\n";
    }
    // Tells whether a request with this max_tokens has been kept. A body without the field counts
    // as 0 and so does not match a search for 1.
    bool kept_with(int tokens) const {
        // Iterating over a folder that does not exist would throw, and this is polled from early
        // on.
        if (!fs::exists(requests())) return false;
        for (const auto& e : fs::directory_iterator(requests())) {
            if (e.path().extension() != ".json") continue;
            // Parsing without exceptions turns a half-written file into a discarded value, which
            // is no object; it is skipped and read again on the next poll.
            auto body = json::parse(std::ifstream(e.path()), nullptr, false);
            if (body.is_object() && body.value("max_tokens", 0) == tokens) return true;
        }
        return false;
    }

    // The tiny model as the default, passed as tool-tested at start-up;
    // nothing but the chat asks the model.
    WebDriverSession::Options scripted_app() {
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = run_tool("models import " + dir() + " " + shell_quote((work.path() / "tiny.gguf").string()));
        EXPECT_EQ(imported.status, 0) << imported.text;
        // value() throws on anything but an object, so a failed import gives an empty id here and
        // is reported by the check below.
        const std::string model = imported.json.is_object() ? imported.json.value("id", std::string()) : "";
        EXPECT_FALSE(model.empty()) << imported.text;
        // Quoted twice on purpose: dump() makes the id a JSON string with its own quotes, and
        // shell_quote carries those quotes through the shell.
        EXPECT_EQ(run_tool("settings set " + dir() + " default_model " + shell_quote(json(model).dump())).status, 0);
        // Memory, titles and follow-ups are switched off because the script is one queue: a
        // further request to the model would take a reply meant for the chat.
        EXPECT_EQ(run_tool("settings set " + dir() + " privacy " + shell_quote(R"({"memory_in_chats":false,"auto_titles":false})")).status, 0);
        EXPECT_EQ(run_tool("settings apply " + dir() + " " + shell_quote(R"({"chatFollowUps":false,"onboardingDone":true})")).status, 0);
        // The first load's speed test and the start-up's warm-up.
        then_replies({"Hello.", "Hello."});
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        // Must be the path then_replies writes to; kept_with looks in the folder named after it.
        o.env["TOLVAR_ENGINE_SCRIPT"] = script().string();
        o.env["TOLVAR_TEST_TOOL_MARKS"] = model;
        return o;
    }

    TempDir home;
    TempDir work;
};

// One session serves both languages. Each pass reloads the page in its language, queues its own
// four replies and makes a new chat, so the second pass does not lean on the first one's plan.
TEST_F(AgentPanel, PlanStepThreeOfEightAndTheEndInEnglishAndArabic) {
    WebDriverSession s(scripted_app());
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    // A send before the warm-up would race it for the script's replies.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!kept_with(1) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // The loop above also ends when its minute is up, so the result is asked for once more.
    ASSERT_TRUE(kept_with(1));

    const std::string clock = call_block("current_time", json::object());
    // Two tools keep four rounds inside the tiny model's window.
    auto saved = call_bridge(s, "assistants_save", {{"assistant", {{"name", "Timekeeper"}, {"emoji", "⏰"}, {"systemPrompt", ""},
                                                                   {"memory", false}, {"toolsAllowed", {"current_time", "task_note_add"}}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    const json assistant = saved["ok"]["id"];
    for (const Words& w : {Words{"en", "Step 3 of 8", "The task is finished."},
                           Words{"ar", "الخطوة 3 من 8", "اكتملت المهمة."}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        // The mark on window belongs to the page being left and is lost with the reload, so it can
        // tell the old page from the new one.
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=screen-chat]')", 30s));

        // One reply for each round: the plan with the first clock call, the second clock call, the
        // note that needs consent, and the closing text after the denial. Two finished rounds make
        // plan items one and two done and leave the third current.
        then_replies({"Plan:\n1. Look at the clock\n2. Check it once more\n3. Note the time on the report\n" + clock, clock,
                      call_block("task_note_add", {{"task", "Send the report"}, {"text", "Checked the time"}}),
                      "I looked at the clock twice; the note was not added."});
        auto chat = call_bridge(s, "chat_thread_create", {{"assistantId", assistant}});
        ASSERT_TRUE(chat.contains("ok")) << chat;
        // The id travels as a script argument and is encoded for the address, so it needs no
        // quoting inside the script text.
        s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", json::array({chat["ok"]["id"]}));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-empty]') && !!document.getElementById('composer-message')"
                               " && !!document.querySelector('[data-testid=agent-toggle]:not([disabled])')", 30s))
            << text_of(s, "[data-testid=composer]");
        ASSERT_TRUE(click(s, "[data-testid=agent-toggle]"));
        // Enter must not go out before the switch is on, or the message would be sent as a plain
        // one.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=agent-toggle]').getAttribute('aria-pressed') === 'true'", 10s));
        s.execute("document.getElementById('composer-message').focus(); return true;");
        press(s, "Note the time on my report\uE007");

        // Round three asks about the change: the panel shows step 3 of 8 with the plan's third step current.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=tool-card]')"
                               " && document.querySelector('[data-testid=agent-step]')?.textContent === " + json(w.step).dump(), 30s))
            << text_of(s, "[data-testid=agent-panel]");
        // The switch is off again while the task still waits for an answer: it was spent on the
        // one message. A script without a result reads as an empty string and fails the
        // comparison.
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=agent-toggle]').getAttribute('aria-pressed');").value_or(json("")),
                  json("false"));
        // Each item is read as its mark, a colon and its text, so one comparison covers order,
        // wording and state.
        EXPECT_EQ(s.execute("return [...document.querySelectorAll('[data-testid=agent-plan] li')].map(e => (e.dataset.mark ?? '') + ':' + e.textContent);")
                      .value_or(json::array()),
                  json::array({"done:Look at the clock", "done:Check it once more", "current:Note the time on the report"}));
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=agent-plan] li[aria-current=step]')?.textContent ?? '';").value_or(json("")),
                  json("Note the time on the report"));
        shot(s, "agent-step-3-card-" + w.lang);
        // The same moment without the card's scrim over it.
        s.execute("document.querySelector('[data-testid=tool-scrim]').style.visibility = 'hidden'; return true;");
        shot(s, "agent-plan-step-3-" + w.lang);
        // Put back before the denial, so the click meets the page as the app drew it.
        s.execute("document.querySelector('[data-testid=tool-scrim]').style.visibility = ''; return true;");

        ASSERT_TRUE(click(s, "[data-testid=tool-deny]"));
        // The end text alone is not enough: the step line must be gone and the dismiss button
        // present, which shows the panel has left its running state.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=agent-end]')?.textContent === " + json(w.finished).dump() +
                                   " && !document.querySelector('[data-testid=agent-step]') && !!document.querySelector('[data-testid=agent-dismiss]')",
                               30s))
            << text_of(s, "[data-testid=agent-panel]");
        // Waits for the closing reply to finish, so the picture shows the whole answer and the
        // next language does not reload in the middle of it.
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]')", 30s));
        shot(s, "agent-ended-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=agent-dismiss]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=agent-panel]')", 10s));
    }
}

}  // namespace
}  // namespace tolvar::testing::agent_panel
