// The skills panel and the prompt library of the real app under Xvfb, over
// WebDriver, in English and Arabic, with one start of the app. A quick
// prompt list left in the web view's storage moves to the app once its
// lock first opens. The skills form saves a skill and shows the app's reasons for a
// 61-character name, 8,001 characters of instructions, 17 tools, an
// assistant deleted meanwhile and a 41st skill, none of them stored. The
// library shows the templates, refuses a duplicate name and names copies
// "X (copy 2)". Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace skills_prompts_walk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Polls until the element is there and not disabled, then clicks it in the same script, so no
// re-render can slip in between the check and the click. A button marked only with aria-disabled
// still gets clicked, so callers have to wait for that state themselves. The selector goes through
// a JSON dump, which turns its quotes into a valid script string.
bool press(WebDriverSession& s, const std::string& selector) {
    return s.wait_for("const e = document.querySelector(" + json(selector).dump() + "); if (!e || e.disabled) return false;"
                      " e.scrollIntoView({ block: 'center' }); e.click(); return true;",
                      step_limit);
}

// Sets a field's value as its input handler sees it (past any maxlength,
// which only holds back typing).
bool type(WebDriverSession& s, const std::string& selector, const std::string& value) {
    // Setting value from a script fires no event, so the input event is sent by hand, and it
    // bubbles to reach handlers on parent elements too. The value replaces the whole field rather
    // than adding to it.
    return s.wait_for("const e = document.querySelector(" + json(selector).dump() + "); if (!e) return false; e.value = " +
                          json(value).dump() + "; e.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText' })); return true;",
                      step_limit);
}

// Builds a condition for wait_for, left without a closing semicolon so that callers can append
// further "&&" terms. A missing element gives undefined, which equals no string, so the wait goes
// on instead of throwing. The match is exact, over the element's whole text.
std::string text_is(const std::string& selector, const std::string& text) {
    return "return document.querySelector(" + json(selector).dump() + ")?.textContent === " + json(text).dump();
}

// Many commands in one page call; answers the answers.
json call_many(WebDriverSession& s, const json& calls) {
    // Each call is a [command, arguments] pair, awaited before the next is sent, so the answers
    // come back in the order of the calls. The loop does not look at the answers: one without "ok"
    // stops nothing, and callers have to check for it. An exception gives an object with "thrown"
    // in place of the array.
    constexpr const char* script = R"(
const done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  for (const [cmd, args] of arguments[0]) out.push(JSON.parse(await window.webkit.messageHandlers.tolvar.postMessage({ cmd, args })));
  return out;
})().then(done, (e) => done({ thrown: String(e) }));
)";
    // The extra array keeps the whole list together as arguments[0]; passed bare, each call would
    // become an argument of its own. The callback comes after it, as the last argument.
    auto answer = s.execute_async(script, json::array({calls}));
    return answer ? *answer : json("no answer");
}

// Asks the app itself, not the page, so it shows what was really stored. It returns a value, which
// rules out ASSERT; a failed call is recorded and read as an empty list.
json skills_now(WebDriverSession& s) {
    auto listed = call_bridge(s, "skills_list");
    EXPECT_TRUE(listed.contains("ok")) << listed;
    return listed.contains("ok") ? listed["ok"]["skills"] : json::array();
}

// One entry for call_many. The null id asks for a new skill, whose id comes back in the answer.
// The instructions are short and fixed, so the name, the tools or the number of skills is what a
// test varies.
json new_skill(const std::string& assistant, const std::string& name, const json& tools = json::array()) {
    return json::array({"skills_save", {{"id", nullptr},
                                        {"draft", {{"assistantId", assistant}, {"name", name}, {"instructions", "Keep it short."}, {"tools", tools}}}}});
}

// The texts expected in one language, compared exactly with what the page shows. The values are
// filled in by position, so the order of the fields matters. lang is both the language setting and
// the ending of the screenshot names.
struct Words {
    std::string lang, empty, templates_lead, taken, copy2, picker_note;
};

// Both language rounds share one app and one data home. Skills are deleted at the end of a round,
// but saved prompts stay, so the second round finds those of the first.
TEST(SkillsAndPrompts, SkillsPanelAndPromptLibraryInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')"
                           " && localStorage.getItem('tolvar.dataId') !== null",
                           30s));
    // The starting point for the move below: null now and a string later shows that the list came
    // from the page's storage.
    EXPECT_EQ(call_bridge(s, "quick_prompts_get"), json({{"ok", nullptr}})) << "nothing was kept before";

    // A list the page kept on its own waits behind the lock and moves to the
    // app once the lock first opens.
    ASSERT_TRUE(call_bridge(s, "app_lock_enable", {{"password", "correct horse"}}).contains("ok"));
    ASSERT_EQ(call_bridge(s, "app_lock_lock_now")["ok"]["state"], "locked");
    // The dumped text of this list goes into the page's storage, so the same string can be
    // compared while locked and the parsed value after the move.
    const json kept = json::array({{{"id", "mine-1"}, {"name", "Standup"}, {"text", "Write my standup update:"}, {"category", "writing"}}});
    // The mark on window is lost in the reload while localStorage survives it. Without the mark,
    // the waits that follow could pass on the old page.
    s.execute("localStorage.setItem('tolvar.quickPrompts', arguments[0]); window.__old = true; location.reload(); return true;", {kept.dump()});
    ASSERT_TRUE(s.wait_for("return !window.__old && !!document.querySelector('[data-testid=lock-screen]')", 30s));
    // Still in the page's storage while the app is locked: the list must not be dropped before the
    // app can take it.
    EXPECT_EQ(s.execute("return localStorage.getItem('tolvar.quickPrompts');"), json(kept.dump()));
    ASSERT_EQ(call_bridge(s, "app_lock_unlock", {{"password", "correct horse"}}), json({{"ok", true}}));
    // The key disappearing from localStorage is the sign that the move is done, so the app is
    // asked for the list only after this.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')"
                           " && localStorage.getItem('tolvar.quickPrompts') === null",
                           30s));
    // The app answers with a string that itself holds JSON, hence the second parse.
    const auto moved = call_bridge(s, "quick_prompts_get");
    ASSERT_TRUE(moved.contains("ok") && moved["ok"].is_string()) << moved;
    EXPECT_EQ(json::parse(moved["ok"].get<std::string>()), kept);
    ASSERT_TRUE(call_bridge(s, "app_lock_disable", {{"current", "correct horse"}}).contains("ok"));

    const auto tools = call_bridge(s, "tools_list");
    ASSERT_TRUE(tools.contains("ok") && !tools["ok"].empty()) << tools;
    // Taken from the running app so that no tool name is fixed here. It goes unescaped into
    // "#skill-tool-" selectors, so it has to be valid in an id selector. It must also differ from
    // tool_0 to tool_15, or its switch would not bring the count to seventeen below.
    const std::string first_tool = tools["ok"][0]["name"];

    // English has to come first: the number of stored prompts checked at the end of a round
    // depends on the order.
    for (const Words& w : {Words{"en", "No skills yet.", "Ready-to-use offline templates. Use one right away or save your own copy.",
                                 "You already have a prompt with this name.", "Summarise (copy 2)", "Saved on this device by default."},
                           Words{"ar", "لا مهارات بعد.", "قوالب جاهزة تعمل دون اتصال. استخدم أحدها فورًا أو احفظ نسختك.",
                                 "لديك موجّه بهذا الاسم بالفعل.", "تلخيص (نسخة 2)", "تُحفظ على هذا الجهاز افتراضيًا."}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        // An assistant made to be deleted while a form still points to it. As it goes in each
        // round, the list has two rows again in the next.
        const auto ada = call_bridge(s, "assistants_save", {{"assistant", {{"id", ""}, {"name", "Ada"}, {"emoji", ""}, {"systemPrompt", ""},
                                                                          {"modelRef", nullptr}, {"params", json::object()}, {"memory", true},
                                                                          {"toolsAllowed", json::array()}}}});
        ASSERT_TRUE(ada.contains("ok")) << ada;
        const std::string ada_id = ada["ok"]["id"];

        // Skills: the empty panel, then a skill saved through the form.
        s.execute("window.__old = true; location.hash = '#/assistants'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && document.querySelectorAll('[data-testid^=assistant-row-]').length === 2", 30s));
        ASSERT_TRUE(press(s, "[data-testid=skills-open]"));
        // In the second round this holds because the first one deleted its skills.
        ASSERT_TRUE(s.wait_for(text_is("[data-testid=skills-empty]", w.empty), 30s));
        ASSERT_TRUE(press(s, "[data-testid=skill-new]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=skill-form]')", 30s));
        ASSERT_TRUE(type(s, "#skill-name", "Weekly report"));
        ASSERT_TRUE(type(s, "#skill-instructions", "Start with the week's three wins."));
        ASSERT_TRUE(press(s, "#skill-tool-" + first_tool));
        ASSERT_TRUE(s.wait_for("return document.getElementById('skill-tool-' + " + json(first_tool).dump() + ").getAttribute('aria-checked') === 'true'", 30s));
        shot(s, "skills-form-" + w.lang);
        ASSERT_TRUE(press(s, "[data-testid=skill-save]"));
        // The closed form and the new row show that the save has finished; asking the app earlier
        // could miss the skill.
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=skill-form]')"
                               " && document.querySelectorAll('.skill-row').length === 1",
                               30s));
        auto listed = skills_now(s);
        ASSERT_EQ(listed.size(), 1U) << listed;
        EXPECT_EQ(listed[0]["name"], "Weekly report");
        // The form's assistant choice was left untouched, so this is its default.
        EXPECT_EQ(listed[0]["assistantId"], "tolvar");
        EXPECT_EQ(listed[0]["tools"], json::array({first_tool}));
        shot(s, "skills-panel-" + w.lang);

        // The app's refusals, each shown as its reason with nothing stored.
        auto refused = [&](const std::string& reason) {
            // Waiting for the button to be usable again matters because press would click one that
            // is merely aria-disabled. Successive refusals in the same form have different
            // reasons, so an older message cannot pass for the new one. The reasons are the same
            // English text in both rounds.
            EXPECT_TRUE(press(s, "[data-testid=skill-save]"));
            EXPECT_TRUE(s.wait_for(text_is("[data-testid=skills-error]", reason) +
                                       " && !document.querySelector('[data-testid=skill-save]').matches(':disabled, [aria-disabled=true]')",
                                   30s))
                << reason;
        };
        ASSERT_TRUE(press(s, "[data-testid=skill-new]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('#skill-name')", 30s));
        ASSERT_TRUE(type(s, "#skill-name", std::string(61, 'n')));
        ASSERT_TRUE(type(s, "#skill-instructions", "Short."));
        refused("a skill needs a name of 1 to 60 characters");
        // The name is put right first, so that the 8,001 characters are the one thing left to
        // refuse. The instructions are shortened again below for the same reason.
        ASSERT_TRUE(type(s, "#skill-name", "Long notes"));
        ASSERT_TRUE(type(s, "#skill-instructions", std::string(8001, 'i')));
        refused("the instructions must be at most 8000 characters");
        shot(s, "skills-refused-" + w.lang);
        ASSERT_TRUE(type(s, "#skill-instructions", "Short."));
        // Ada is chosen while she still exists, since a select cannot take a value it has no
        // option for. Deleting her through the bridge then leaves the open form with an id the app
        // no longer knows.
        s.execute("const e = document.getElementById('skill-assistant'); e.value = arguments[0];"
                  " e.dispatchEvent(new Event('change', { bubbles: true })); return true;",
                  {ada_id});
        ASSERT_TRUE(call_bridge(s, "assistants_delete", {{"id", ada_id}}).contains("ok"));
        refused("there is no assistant with that id");
        EXPECT_EQ(skills_now(s).size(), 1U);
        ASSERT_TRUE(press(s, "[data-testid=skill-form-cancel]"));

        // Sixteen names are kept; one more switch makes seventeen.
        json sixteen = json::array();
        // These names belong to no listed tool as far as the test cares; they fill the skill to
        // exactly the limit of 16.
        for (int i = 0; i < 16; ++i) sixteen.push_back("tool_" + std::to_string(i));
        auto many = call_many(s, json::array({new_skill("tolvar", "Many tools", sixteen)}));
        ASSERT_TRUE(many.is_array() && many[0].contains("ok")) << many;
        // The skill was saved behind the panel's back, so the panel is closed and opened again to
        // list it.
        ASSERT_TRUE(press(s, "[data-testid=skills-close]"));
        ASSERT_TRUE(press(s, "[data-testid=skills-open]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.skill-row').length === 2", 30s));
        const std::string many_id = many[0]["ok"]["id"];
        ASSERT_TRUE(press(s, "[data-testid=skill-" + many_id + "] [data-testid=skill-edit]"));
        ASSERT_TRUE(s.wait_for("return document.getElementById('skill-name')?.value === 'Many tools'", 30s));
        ASSERT_TRUE(press(s, "#skill-tool-" + first_tool));
        refused("a skill may name at most 16 tools");
        for (const auto& skill : skills_now(s))
            if (skill["id"] == many_id) {
                EXPECT_EQ(skill["tools"].size(), 16U);
            }
        ASSERT_TRUE(press(s, "[data-testid=skill-form-cancel]"));

        // A 41st skill: the form opened at 39 is refused once another took the 40th place.
        json fill = json::array();
        // "Weekly report" and "Many tools" are two skills; fillers 3 to 39 add 37, which makes 39.
        for (int i = 3; i <= 39; ++i) fill.push_back(new_skill("tolvar", "Filler " + std::to_string(i)));
        // This counts answers, not successes. The wait for 39 rows below is what shows that the
        // fillers were stored.
        ASSERT_EQ(call_many(s, fill).size(), 37U);
        ASSERT_TRUE(press(s, "[data-testid=skills-close]"));
        ASSERT_TRUE(press(s, "[data-testid=skills-open]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.skill-row').length === 39", 30s));
        ASSERT_TRUE(press(s, "[data-testid=skill-new]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('#skill-name')", 30s));
        ASSERT_TRUE(type(s, "#skill-name", "One too many"));
        ASSERT_TRUE(type(s, "#skill-instructions", "Short."));
        // The form had to be open before this call: with 40 skills the button for a new one is
        // disabled, as checked below.
        ASSERT_TRUE(call_many(s, json::array({new_skill("tolvar", "Filler 40")}))[0].contains("ok"));
        refused("the list holds at most 40 skills");
        EXPECT_EQ(skills_now(s).size(), 40U);
        ASSERT_TRUE(press(s, "[data-testid=skill-form-cancel]"));
        ASSERT_TRUE(press(s, "[data-testid=skills-close]"));
        ASSERT_TRUE(press(s, "[data-testid=skills-open]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=skills-at-limit]')"
                               " && document.querySelector('[data-testid=skill-new]').disabled",
                               30s));
        // Empties the list for the next round, which expects the empty panel and counts its rows
        // from zero.
        json clear = json::array();
        for (const auto& skill : skills_now(s)) clear.push_back(json::array({"skills_delete", {{"id", skill["id"]}}}));
        ASSERT_EQ(call_many(s, clear).size(), 40U);

        // The prompt library from the composer's "/" list.
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && !!document.getElementById('composer-message')", 30s));
        // The lower-case text finds "Standup". It stays the single match in the second round,
        // because the copies saved in the first have other names and the second "standup" was
        // refused.
        ASSERT_TRUE(type(s, "#composer-message", "/stand"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=qp-picker-option]').length === 1"
                               " && document.querySelector('[data-testid=qp-picker-option]').textContent.startsWith('Standup')"
                               " && document.querySelector('.qp-picker-note')?.textContent === " + json(w.picker_note).dump(),
                               30s));
        shot(s, "prompts-picker-" + w.lang);
        // Enter takes the highlighted prompt: its text and a blank line.
        s.execute("document.getElementById('composer-message').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"
                  " return true;");
        ASSERT_TRUE(s.wait_for("return document.getElementById('composer-message').value === 'Write my standup update:\\n\\n'"
                               " && !document.querySelector('[data-testid=qp-picker]')",
                               30s));
        ASSERT_TRUE(type(s, "#composer-message", "/"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=qp-picker-manage]')", 30s));
        ASSERT_TRUE(press(s, "[data-testid=qp-picker-manage]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=qp-manage-dialog]')", 30s));
        ASSERT_TRUE(press(s, "[data-testid=qp-tab-templates]"));
        ASSERT_TRUE(s.wait_for(text_is("[data-testid=qp-templates-panel] > p", w.templates_lead) +
                                   " && document.querySelectorAll('[data-testid=qp-template-card]').length === 11",
                               30s));
        shot(s, "prompts-templates-" + w.lang);
        // Three copies of one template: the last one stored is the one named with "(copy 2)".
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(press(s, "[data-testid=qp-template-card][data-id=tpl-summarise] [data-testid=qp-save-copy]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=qp-template-card][data-id=tpl-summarise] [data-testid=qp-template-saved]')", 30s));
        ASSERT_TRUE(press(s, "[data-testid=qp-tab-saved]"));
        ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-testid=qp-row] .qp-row-name')].map((e) => e.textContent).includes(" +
                                   json(w.copy2).dump() + ")",
                               30s));
        shot(s, "prompts-copies-" + w.lang);
        ASSERT_TRUE(press(s, "[data-testid=qp-new-prompt]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=qp-form]')", 30s));
        // Differs from the stored "Standup" in case and by a trailing space, and must still count
        // as the same name.
        ASSERT_TRUE(type(s, "#qp-name", "standup "));
        ASSERT_TRUE(type(s, "#qp-text", "Another text"));
        ASSERT_TRUE(press(s, "[data-testid=qp-submit]"));
        ASSERT_TRUE(s.wait_for(text_is("[data-testid=qp-form-error]", w.taken) +
                                   " && document.getElementById('qp-name').getAttribute('aria-invalid') === 'true'",
                               30s));
        shot(s, "prompts-name-taken-" + w.lang);

        // What the library showed is what the app keeps.
        const auto stored = call_bridge(s, "quick_prompts_get");
        ASSERT_TRUE(stored.contains("ok") && stored["ok"].is_string()) << stored;
        std::vector<std::string> names;
        for (const auto& p : json::parse(stored["ok"].get<std::string>())) names.push_back(p["name"]);
        // "Standup" plus three copies makes 4 after English; three Arabic copies on top make 7.
        // The refused prompt adds nothing in either round.
        EXPECT_EQ(names.size(), w.lang == "en" ? 4U : 7U) << stored;
        EXPECT_EQ(names.back(), w.copy2);
        EXPECT_EQ(names.front(), "Standup");
        ASSERT_TRUE(s.execute("document.querySelector('[data-testid=qp-manage-dialog]').dispatchEvent("
                              "new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=qp-manage-dialog]')", 30s));
    }
}

}  // namespace
}  // namespace skills_prompts_walk
}  // namespace tolvar::testing
