// The tool approval card and the tool log of the real app under Xvfb, over
// WebDriver, in English and Arabic. The card: a read call with two more
// waiting, a write call, and the note that an action is no longer waiting,
// which the app itself answers for actions it does not wait on. The log in
// the privacy settings: rows the developer tool ran through a chat turn's
// steps (done without a card, done and denied on an answer, a tool that
// failed), two still open, and clearing the finished ones. Each state leaves
// a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/webdriver.h"

namespace tolvar::testing::tool_card {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

void shot(WebDriverSession& s, const std::string& name) {
    s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
}

bool click(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;", {selector});
    return v && v->is_boolean() && v->get<bool>();
}

std::string text_of(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("return document.querySelector(arguments[0])?.textContent ?? '';", {selector});
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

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
};

json request(const std::string& id, const std::string& tool, const std::string& title, const std::string& effect,
             const std::string& summary, const std::string& arguments, bool allow_in_chat) {
    return {{"type", "toolApproval"},
            {"request", {{"actionId", id}, {"threadId", "t"}, {"tool", tool}, {"title", title}, {"effect", effect},
                         {"source", {{"kind", "built_in"}}}, {"summary", summary}, {"arguments", arguments},
                         {"allowInConversation", allow_in_chat}}}};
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

    TempDir home;
};

TEST_F(ToolCard, CardQueueGoneNoteAndSettingsLogInEnglishAndArabic) {
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    auto made = call_bridge(s, "chat_thread_create", json::object());
    ASSERT_TRUE(made.contains("ok")) << made;
    const std::string thread = made["ok"]["id"];

    for (const Words& w : {Words{"en", "2 more waiting", "1 more waiting",
                                 "This tool reads information on this device. Nothing leaves this device unless the details above say so.",
                                 "This tool changes something. It asks every time. Nothing leaves this device unless the details above say so.",
                                 "That action is no longer waiting.",
                                 {"Waiting for you", "Running", "Denied", "Done", "Failed"}, "Cleared 4 finished actions."},
                           Words{"ar", "2 أخرى في الانتظار", "1 أخرى في الانتظار",
                                 "تقرأ هذه الأداة معلومات على هذا الجهاز. لا يغادر شيء هذا الجهاز إلا إذا ذكرت التفاصيل أعلاه ذلك.",
                                 "تغيّر هذه الأداة شيئًا ما. تسأل في كل مرة. لا يغادر شيء هذا الجهاز إلا إذا ذكرت التفاصيل أعلاه ذلك.",
                                 "لم يعد هذا الإجراء في الانتظار.",
                                 {"بانتظارك", "قيد التشغيل", "مرفوض", "تم", "فشل"}, "تم مسح 4 من الإجراءات المنتهية."}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && !!document.querySelector('[data-testid=screen-chat]') && !!window.__tolvarTest", 30s));

        // A read call on the card, a write call and another read behind it.
        feed(s, request("read-" + w.lang, "folder_read", "Read a file", "read", "Read notes.txt in the folder you shared.",
                        "{\n  \"path\": \"notes.txt\"\n}", true));
        feed(s, request("write-" + w.lang, "task_note_add", "Add a note to a task", "write",
                        "Add a note to Send the report: Attach the figures", "{\n  \"task\": \"Send the report\",\n  \"text\": \"Attach the figures\"\n}",
                        false));
        feed(s, request("list-" + w.lang, "folder_list", "List a folder", "read", "List the folder you shared.", "{\n  \"path\": \".\"\n}", true));
        feed(s, request("read-" + w.lang, "folder_read", "Read a file", "read", "again", "{}", true));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=tool-card]') && document.activeElement?.dataset.testid === 'tool-deny'", 10s));
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('main')?.inert", 10s));
        EXPECT_EQ(text_of(s, "[data-testid=tool-queue]"), w.two_waiting);
        EXPECT_EQ(text_of(s, "[data-testid=tool-note]"), w.read_note);
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=tool-arguments]').value;"), json("{\n  \"path\": \"notes.txt\"\n}"));
        EXPECT_TRUE(s.execute("return !!document.querySelector('[data-testid=tool-allow-chat]');").value_or(json(false)).get<bool>());
        shot(s, "tool-card-read-" + w.lang);

        // The app waits on none of these: its answer to the denial is that
        // the action is gone, and the write call takes the card.
        ASSERT_TRUE(click(s, "[data-testid=tool-deny]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=tool-card]')?.dataset.effect === 'write'"
                               " && document.activeElement?.dataset.testid === 'tool-deny'"
                               " && document.querySelector('[data-testid=tool-gone]')?.textContent === " + json(w.gone).dump(), 30s))
            << text_of(s, "[data-testid=tool-card]");
        EXPECT_EQ(text_of(s, "[data-testid=tool-note]"), w.write_note);
        EXPECT_EQ(text_of(s, "[data-testid=tool-queue]"), w.one_waiting);
        EXPECT_FALSE(s.execute("return !!document.querySelector('[data-testid=tool-allow-chat]');").value_or(json(true)).get<bool>());
        shot(s, "tool-card-write-" + w.lang);

        // Ended on the app's side: the card moves on with no answer sent.
        feed(s, {{"type", "toolEnded"}, {"actionId", "write-" + w.lang}, {"status", "denied"}});
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=tool-name]')?.textContent.endsWith('List a folder')", 10s));
        // Escape answers Deny, which the app again says is no longer waiting.
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'tool-deny'", 10s));
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"},
                                                                  {"actions", json::array({{{"type", "keyDown"}, {"value", "\uE00C"}},
                                                                                           {{"type", "keyUp"}, {"value", "\uE00C"}}})}}})}});
        // The page behind comes back once the card has gone.
        EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=tool-card]') && !document.querySelector('main').inert"
                               " && document.querySelector('[data-testid=tool-gone]')?.textContent === " + json(w.gone).dump(), 10s));
        shot(s, "tool-gone-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=tool-gone-region] button"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=tool-gone]')", 10s));

        // The tool log, one row of each status.
        seed_log(thread);
        s.execute("location.hash = '#/settings/privacy'; return true;");
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=tool-log-row]').length === 6", 30s))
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
            EXPECT_TRUE(has(" · Reads your information · Approved by: You, earlier in this chat")) << ::testing::PrintToString(meta);
        }
        s.execute("document.querySelector('[data-testid=tool-log]').scrollIntoView(); return true;");
        shot(s, "settings-tool-log-" + w.lang);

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
