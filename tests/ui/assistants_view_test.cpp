// The assistants view of the real app under Xvfb, over WebDriver, in English
// and Arabic: the list with the built-in assistant, the editor refusing a
// creativity of 5.1 and a longest answer of 12.5, saving 5, and the question
// that stops a move away from unsaved changes. Each state leaves a
// screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace assistants_walk {
namespace {

using namespace std::chrono_literals;

// Types into a field as its input handler sees it.
void type(WebDriverSession& s, const std::string& id, const std::string& value) {
    s.execute("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
              " e.dispatchEvent(new Event('input', { bubbles: true })); return true;",
              {id, value});
}

std::string is_text(const std::string& selector, const std::string& text) {
    return "return document.querySelector('" + selector + "')?.textContent === " + nlohmann::json(text).dump();
}

struct Words {
    std::string lang, meta, temperature, max_tokens, save_changes, unsaved;
};

TEST(AssistantsView, ListEditorRefusalsSaveAndUnsavedQuestionInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    const auto done = call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}});
    ASSERT_TRUE(done.contains("ok")) << done;

    for (const Words& w : {Words{"en", "Built in · memory on", "A number from 0 to 5, or leave empty for the default.",
                                 "A whole number of at least 1, or leave empty for no limit.", "Save changes",
                                 "You have unsaved changes."},
                           Words{"ar", "مدمج · الذاكرة مفعّلة", "رقم من 0 إلى 5، أو اتركه فارغًا للافتراضي.",
                                 "عدد صحيح لا يقل عن 1، أو اتركه فارغًا بلا حد.", "حفظ التغييرات", "لديك تغييرات غير محفوظة."}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/assistants'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.querySelector('[data-testid=assistant-row-tolvar] .muted')?.textContent === " +
                                   nlohmann::json(w.meta).dump(),
                               30s));
        shot(s, "assistants-list-" + w.lang);

        // "Details" opens the editor where the panel would stand, and while
        // the editor is open the panel's button is gone.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=details-toggle]')", 10s));
        ASSERT_TRUE(click(s, "[data-testid=details-toggle]"));
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=assistant-editor]') && !document.getElementById('right-panel')"
                               " && !document.querySelector('[data-testid=details-toggle]')", 10s))
            << text_of(s, "#right-panel");
        ASSERT_TRUE(click(s, "[data-testid=assistant-back]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=assistant-editor]')"
                               " && !!document.querySelector('[data-testid=details-toggle]')", 10s));

        ASSERT_TRUE(click(s, "[data-testid=assistant-new]"));
        ASSERT_TRUE(s.wait_for("return !!document.getElementById('as-name')", 30s));
        // The app's own tools by the page's names for them: on the Arabic page no English word among them.
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=assistant-tools] li').length > 0", 30s));
        if (w.lang == "ar") {
            EXPECT_EQ(script_text(s, "return [...document.querySelectorAll('[data-testid=assistant-tools] li')].map((li) => li.textContent)"
                                     ".filter((words) => /[A-Za-z]{2,}/.test(words)).join(' | ');"),
                      "");
        }
        type(s, "as-name", "Ada");
        type(s, "as-temp", "5.1");
        type(s, "as-max", "12.5");
        ASSERT_TRUE(s.wait_for(is_text("[data-testid=as-temp-error]", w.temperature), 30s));
        ASSERT_TRUE(s.wait_for(is_text("[data-testid=as-max-error]", w.max_tokens), 30s));
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=assistant-save]').matches(':disabled, [aria-disabled=true]');"), nlohmann::json(true));
        s.execute("document.getElementById('as-temp').scrollIntoView({ block: 'center' }); return true;");
        shot(s, "assistants-editor-refused-" + w.lang);

        type(s, "as-temp", "5");
        type(s, "as-max", "");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=as-temp-error], [data-testid=as-max-error]')"
                               " && !document.querySelector('[data-testid=assistant-save]').matches(':disabled, [aria-disabled=true]')",
                               30s));
        ASSERT_TRUE(click(s, "[data-testid=assistant-save]"));
        // The saved assistant opens in its own editor, with nothing left to save.
        ASSERT_TRUE(s.wait_for(is_text("[data-testid=assistant-save]", w.save_changes) +
                                   " && document.querySelector('[data-testid=assistant-save]').matches(':disabled, [aria-disabled=true]')"
                                   " && document.querySelectorAll('[data-testid^=assistant-row-]').length === 2",
                               30s));
        auto listed = call_bridge(s, "assistants_list");
        ASSERT_EQ(listed["ok"].size(), 2U) << listed;
        EXPECT_EQ(listed["ok"][1]["name"], "Ada");
        EXPECT_EQ(listed["ok"][1]["params"]["temperature"], 5.0);
        EXPECT_EQ(listed["ok"][1]["params"]["maxTokens"], nullptr);
        // "What the model reads first" reads top to bottom: its heading, the
        // text, the memory note and the count each on lines of their own.
        EXPECT_TRUE(script_truth(s, "const parts = [...document.querySelector('[data-testid=assistant-preview]').children]"
                                    ".map((e) => e.getBoundingClientRect());"
                                    " return parts.length >= 3 && parts.every((r, i) => i === 0 || r.top >= parts[i - 1].bottom - 0.5);"))
            << "the preview's parts stand side by side";
        shot(s, "assistants-saved-" + w.lang);

        type(s, "as-prompt", "Answer in one line.");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=assistant-save]').matches(':disabled, [aria-disabled=true]')", 30s));
        // An English prompt runs left to right on either page, its full stop at its end.
        EXPECT_TRUE(s.wait_for("return getComputedStyle(document.getElementById('as-prompt')).direction === 'ltr'", 5s))
            << script_text(s, "return getComputedStyle(document.getElementById('as-prompt')).direction");
        ASSERT_TRUE(click(s, "[data-testid=assistant-row-tolvar]"));
        ASSERT_TRUE(s.wait_for(is_text("[data-testid=assistant-unsaved] p", w.unsaved) +
                                   " && document.activeElement?.dataset.testid === 'assistant-keep-editing'",
                               30s));
        shot(s, "assistants-unsaved-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=assistant-discard]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=assistant-row-tolvar]')?.getAttribute('aria-current') === 'true'"
                               " && !document.querySelector('[data-testid=assistant-unsaved]')",
                               30s));
        const std::string ada = listed["ok"][1]["id"];
        ASSERT_TRUE(call_bridge(s, "assistants_delete", {{"id", ada}}).contains("ok"));
    }
}

}  // namespace
}  // namespace assistants_walk
}  // namespace tolvar::testing
