// The tool approval card and the tool log of the real app under Xvfb, over
// WebDriver, in English and Arabic. The card: a read call the model made
// (the engine program answers from a written script, the tiny model counts
// as having passed the tool test) with two more waiting behind it, a write
// call, and the note that an action is no longer waiting, which the app
// itself answers for the requests handed to the page that it never asked
// (a chat offers no write tool outside agent mode). The log in
// the privacy settings: rows the developer tool ran through a chat turn's
// steps (done without a card, done and denied on an answer, a tool that
// failed), two still open, and clearing the finished ones. Each state leaves
// a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::tool_card {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> texts_of(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", {selector});
    std::vector<std::string> out;
    if (v && v->is_array())
        for (const auto& t : *v) out.push_back(t.get<std::string>());
    return out;
}

struct Words {
    std::string lang;
    std::string two_waiting, one_waiting, read_note, write_note, gone;
    std::set<std::string> statuses;
    std::string cleared;
    // The app's own tools by the page's names for them.
    std::string read_name, list_name;
};

json request(const std::string& id, const std::string& tool, const std::string& title, const std::string& effect,
             const std::string& summary, const std::string& arguments, bool allow_in_chat) {
    return {{"type", "toolApproval"},
            {"request", {{"actionId", id}, {"threadId", "t"}, {"tool", tool}, {"title", title}, {"effect", effect},
                         {"source", {{"kind", "built_in"}}}, {"summary", summary}, {"arguments", arguments},
                         {"allowInConversation", allow_in_chat}}}};
}

// Keys as the person presses them (WebDriver's codes for Enter and Escape).
void press(WebDriverSession& s, const std::string& text) {
    json list = json::array();
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        list.push_back({{"type", "keyDown"}, {"value", text.substr(i, len)}});
        list.push_back({{"type", "keyUp"}, {"value", text.substr(i, len)}});
        i += len;
    }
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
}

void feed(WebDriverSession& s, const json& event) {
    json args = json::array();
    args.push_back(event);
    s.execute("window.__tolvarTest.toolEvent(arguments[0]); return true;", args);
}

class ToolCard : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    std::string dir() const { return (home.path() / "tolvar").string(); }
    ToolRun tool(const std::string& args) { return run_tool(args); }
    std::string sql(const std::string& query) { return run_tool("sql " + dir() + " " + shell_quote(query)).text; }

    // One row of each status: three ran through the developer tool's turn,
    // the two a running reply leaves open are written as it writes them.
    void seed_log(const std::string& thread) {
        ASSERT_EQ(tool("ledger record " + dir() + " 'Send the report' Ana 2030-01-01").status, 0);
        const std::string run = "tools run " + dir() + " " + thread + " ";
        ASSERT_EQ(tool(run + "current_time").status, 0);
        ASSERT_EQ(tool(run + "task_note_add " + shell_quote(R"({"task":"Send the report","text":"Attach the figures"})") + " --answer allow_once --agent").status, 0);
        ASSERT_EQ(tool(run + "task_note_add " + shell_quote(R"({"task":"Send the report","text":"Ask Ana first"})") + " --answer deny --agent").status, 0);
        ASSERT_EQ(tool(run + "task_note_add " + shell_quote(R"({"task":"No such task","text":"x"})") + " --answer allow_once --agent").status, 0);
        sql("INSERT INTO tool_action (id, thread_id, call_id, tool, title, source, effect, summary, arguments, status, approved_by, created_ms) VALUES "
            "('open-1', '" + thread + "', 'c1', 'folder_read', 'Read a file', 'builtin', 'read', 'Read notes.txt', '{\"path\": \"notes.txt\"}', "
            "'awaiting_approval', NULL, CAST(strftime('%s','now') AS INTEGER) * 1000 + 1), "
            "('open-2', '" + thread + "', 'c2', 'folder_list', 'List a folder', 'builtin', 'read', 'List the folder', '{\"path\": \".\"}', "
            "'approved', 'conversation', CAST(strftime('%s','now') AS INTEGER) * 1000 + 2)");
        auto log = tool("tools log " + dir());
        ASSERT_NE(log.text.find("open-2"), std::string::npos) << log.text;
    }

    fs::path script() const { return work.path() / "engine-script.txt"; }
    fs::path requests() const { return fs::path(script().string() + ".requests"); }
    int kept() const {
        if (!fs::exists(requests())) return 0;
        return static_cast<int>(std::ranges::count_if(fs::directory_iterator(requests()), [](const auto& e) { return e.path().extension() == ".json"; }));
    }
    void then_replies(const std::vector<std::string>& replies) {
        std::ofstream out(script(), std::ios::app);
        for (const auto& r : replies) out << r << "\n---reply---\n";
    }
    // Whether the engine kept a request whose max_tokens is `tokens`.
    bool kept_with(int tokens) const {
        if (!fs::exists(requests())) return false;
        for (const auto& e : fs::directory_iterator(requests())) {
            if (e.path().extension() != ".json") continue;
            auto body = json::parse(std::ifstream(e.path()), nullptr, false);
            if (body.is_object() && body.value("max_tokens", 0) == tokens) return true;
        }
        return false;
    }

    // The tiny model installed as the default before the app starts, its
    // marks given at start-up, the folder the read call reads shared, and
    // nothing but the chat asking the model.
    WebDriverSession::Options scripted_app() {
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = tool("models import " + dir() + " " + shell_quote((work.path() / "tiny.gguf").string()));
        EXPECT_EQ(imported.status, 0) << imported.text;
        const std::string model = imported.json.is_object() ? imported.json.value("id", std::string()) : "";
        EXPECT_FALSE(model.empty()) << imported.text;
        EXPECT_EQ(tool("settings set " + dir() + " default_model " + shell_quote(json(model).dump())).status, 0);
        EXPECT_EQ(tool("settings set " + dir() + " privacy " + shell_quote(R"({"memory_in_chats":false,"auto_titles":false})")).status, 0);
        EXPECT_EQ(tool("settings apply " + dir() + " " + shell_quote(R"({"chatFollowUps":false,"onboardingDone":true})")).status, 0);
        std::ofstream(work.path() / "shared" / "notes.txt") << "Buy milk.";
        // The first load's speed test and the start-up's warm-up.
        then_replies({"Hello.", "Hello."});
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = script().string();
        o.env["TOLVAR_TEST_TOOL_MARKS"] = model;
        return o;
    }

    TempDir home;
    TempDir work;
};

TEST_F(ToolCard, CardQueueGoneNoteAndSettingsLogInEnglishAndArabic) {
    fs::create_directories(work.path() / "shared");
    WebDriverSession s(scripted_app());
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "pickers_folder_set", {{"path", (work.path() / "shared").string()}}).contains("ok"));
    // A send before the warm-up would race it for the script's replies.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!kept_with(1) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(kept_with(1)) << kept();
    auto made = call_bridge(s, "chat_thread_create", json::object());
    ASSERT_TRUE(made.contains("ok")) << made;
    const std::string thread = made["ok"]["id"];

    for (const Words& w : {Words{"en", "2 more waiting", "1 more waiting",
                                 "This tool reads information on this device. Nothing leaves this device unless the details above say so.",
                                 "This tool changes something. It asks every time. Nothing leaves this device unless the details above say so.",
                                 "That action is no longer waiting.",
                                 {"Waiting for you", "Running", "Denied", "Done", "Failed"}, "Cleared 5 finished actions.",
                                 "Read a file from the picked folder", "List the picked folder"},
                           Words{"ar", "2 أخرى في الانتظار", "1 أخرى في الانتظار",
                                 "تقرأ هذه الأداة معلومات على هذا الجهاز. لا يغادر شيء هذا الجهاز إلا إذا ذكرت التفاصيل أعلاه ذلك.",
                                 "تغيّر هذه الأداة شيئًا ما. تسأل في كل مرة. لا يغادر شيء هذا الجهاز إلا إذا ذكرت التفاصيل أعلاه ذلك.",
                                 "لم يعد هذا الإجراء في الانتظار.",
                                 {"بانتظارك", "قيد التشغيل", "مرفوض", "تم", "فشل"}, "تم مسح 5 من الإجراءات المنتهية.",
                                 "قراءة ملف من المجلد المختار", "عرض محتوى المجلد المختار"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=screen-chat]') && !!window.__tolvarTest", 30s));

        // The model reads a file: the app asks, and two more wait behind it.
        then_replies({R"(<tool_call>{"name": "folder_read", "arguments": {"path": "notes.txt"}}</tool_call>)", "Done."});
        auto chat = call_bridge(s, "chat_thread_create", json::object());
        ASSERT_TRUE(chat.contains("ok")) << chat;
        s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", json::array({chat["ok"]["id"]}));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-empty]') && !!document.getElementById('composer-message')", 30s));
        s.execute("document.getElementById('composer-message').focus(); return true;");
        press(s, "What is in my notes?\uE007");
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=tool-card]') && document.activeElement?.dataset.testid === 'tool-deny'", 30s))
            << kept() << " " << text_of(s, "[data-testid=screen-chat]");
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('main')?.inert", 10s));
        feed(s, request("write-" + w.lang, "task_note_add", "Add a note to a task", "write",
                        "Add a note to Send the report: Attach the figures", "{\n  \"task\": \"Send the report\",\n  \"text\": \"Attach the figures\"\n}",
                        false));
        feed(s, request("list-" + w.lang, "folder_list", "List the picked folder", "read", "List the folder you shared.", "{\n  \"path\": \".\"\n}", true));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=tool-queue]')?.textContent === " + json(w.two_waiting).dump(), 10s));
        EXPECT_EQ(text_of(s, "[data-testid=tool-note]"), w.read_note);
        EXPECT_NE(text_of(s, "[data-testid=tool-name]").find(w.read_name), std::string::npos) << text_of(s, "[data-testid=tool-name]");
        EXPECT_NE(s.execute("return document.querySelector('[data-testid=tool-arguments]').value;").value_or(json("")).get<std::string>().find("notes.txt"),
                  std::string::npos);
        EXPECT_TRUE(s.execute("return !!document.querySelector('[data-testid=tool-allow-chat]');").value_or(json(false)).get<bool>());
        shot(s, "tool-card-read-" + w.lang);

        // Allowed: the tool runs and the write call takes the card.
        ASSERT_TRUE(click(s, "[data-testid=tool-allow-once]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=tool-card]')?.dataset.effect === 'write'"
                               " && document.activeElement?.dataset.testid === 'tool-deny'", 30s))
            << text_of(s, "[data-testid=tool-card]");
        EXPECT_EQ(text_of(s, "[data-testid=tool-note]"), w.write_note);
        EXPECT_EQ(text_of(s, "[data-testid=tool-queue]"), w.one_waiting);
        EXPECT_FALSE(s.execute("return !!document.querySelector('[data-testid=tool-allow-chat]');").value_or(json(true)).get<bool>());
        shot(s, "tool-card-write-" + w.lang);
        ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-testid=message-assistant]')].some(e => e.textContent.includes('Done.'))"
                               " && !document.querySelector('[data-testid=message-streaming]')", 30s))
            << text_of(s, "[data-testid=screen-chat]");

        // The app never asked these two: its answer is that they are gone.
        ASSERT_TRUE(click(s, "[data-testid=tool-deny]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=tool-name]')?.textContent.endsWith(" + json(w.list_name).dump() + ")"
                               " && document.activeElement?.dataset.testid === 'tool-deny'"
                               " && document.querySelector('[data-testid=tool-gone]')?.textContent === " + json(w.gone).dump(), 30s))
            << text_of(s, "[data-testid=tool-card]");
        // Escape answers Deny.
        press(s, "\uE00C");
        // The page behind comes back once the card has gone.
        EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=tool-card]') && !document.querySelector('main').inert"
                               " && document.querySelector('[data-testid=tool-gone]')?.textContent === " + json(w.gone).dump(), 30s));
        shot(s, "tool-gone-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=tool-gone-region] button"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=tool-gone]')", 10s));
        // Ended on the app's side: a request goes with no answer sent.
        feed(s, request("ended-" + w.lang, "folder_list", "List the picked folder", "read", "List the folder you shared.", "{}", true));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=tool-card]')", 10s));
        feed(s, {{"type", "toolEnded"}, {"actionId", "ended-" + w.lang}, {"status", "denied"}});
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=tool-card]') && !document.querySelector('[data-testid=tool-gone]')", 10s));

        // The tool log, one row of each status.
        seed_log(thread);
        ASSERT_TRUE(go(s, "#/settings/privacy"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=tool-log-row]').length === 7", 30s))
            << text_of(s, "[data-testid=tool-log]");
        auto statuses = texts_of(s, "[data-testid=tool-log-status]");
        EXPECT_EQ(std::set<std::string>(statuses.begin(), statuses.end()), w.statuses);
        if (w.lang == "en") {
            const auto meta = texts_of(s, "[data-testid=tool-log-meta]");
            auto has = [&](const std::string& part) {
                return std::ranges::any_of(meta, [&](const std::string& m) { return m.find(part) != std::string::npos; });
            };
            EXPECT_TRUE(has(" · Reads nothing of yours · Approved by: Not needed")) << ::testing::PrintToString(meta);
            EXPECT_TRUE(has(" · Changes something · Approved by: You")) << ::testing::PrintToString(meta);
            EXPECT_TRUE(has(" · Reads your information · Approved by: You")) << ::testing::PrintToString(meta);
            EXPECT_TRUE(has(" · Reads your information · Approved by: You, earlier in this chat")) << ::testing::PrintToString(meta);
        }
        s.execute("document.querySelector('[data-testid=tool-log]').scrollIntoView(); return true;");
        shot(s, "settings-tool-log-" + w.lang);

        // The log may still be reading itself again, its button disabled meanwhile.
        ASSERT_TRUE(s.wait_for("const b = document.querySelector('[data-testid=tool-log-clear]'); return !!b && !b.disabled", 30s))
            << text_of(s, "[data-testid=tool-log]");
        ASSERT_TRUE(click(s, "[data-testid=tool-log-clear]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=tool-log-note]')?.textContent === " + json(w.cleared).dump() +
                                   " && document.querySelectorAll('[data-testid=tool-log-row]').length === 2",
                               30s))
            << text_of(s, "[data-testid=tool-log]");
        shot(s, "settings-tool-log-cleared-" + w.lang);
        sql("DELETE FROM tool_action");
    }
}

}  // namespace
}  // namespace tolvar::testing::tool_card
