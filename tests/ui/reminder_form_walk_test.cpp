// The reminder form as a person meets it in two places, in the real app
// under Xvfb over WebDriver, in English and Arabic: the same sentence typed
// on Today and in Memory › Reminders opens the same form (the same fields
// under the same labels) with the same values read from it; a reminder saved
// on Today for a day past the week it shows leaves a line that says where it
// went, and the line's link opens it in Memory › Reminders; text with a
// control or direction character is refused whatever the page sends, and
// says so. Each place leaves a screenshot under
// build/test-artifacts/ui/reminder-form-*.png.
#include <gtest/gtest.h>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::reminder_form {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The open form as a person reads it: its labels in order and each field's value.
const char* const kFormRead = R"(
const form = document.querySelector(arguments[0]);
if (!form) return null;
const fields = [...form.querySelectorAll(':scope > label')].map((l) => {
  const d = l.querySelector('.date-field');
  return [l.firstChild?.textContent?.trim() ?? '', d ? 'date:' + d.dataset.value : l.querySelector('input, select')?.value ?? ''];
});
return { labels: fields.map((f) => f[0]), values: fields.map((f) => f[1]),
         buttons: [...form.querySelectorAll('.reminder-actions button')].map((b) => b.textContent) };
)";

class ReminderFormWalk : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    static std::string date_in(WebDriverSession& s, int days) {
        auto v = s.execute("const d = new Date(); d.setDate(d.getDate() + arguments[0]);"
                           " return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;",
                           {days});
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    static json form_read(WebDriverSession& s, const std::string& selector) { return s.execute(kFormRead, {selector}).value_or(json()); }
    // Types into a field as input events do, then presses Enter in it.
    static void type_and_enter(WebDriverSession& s, const std::string& selector, const std::string& text) {
        s.execute("const f = document.querySelector(arguments[0]); f.focus();"
                  " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[1]);"
                  " f.dispatchEvent(new Event('input', {bubbles: true}));"
                  " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
                  " if (f.form) f.form.requestSubmit(); return true;",
                  {selector, text});
    }
    bool open_today(WebDriverSession& s) {
        s.execute("window.__beforeReload = true; location.hash = '#/today'; location.reload(); return true;");
        if (!s.wait_for("return " + page_let_in("__beforeReload") + " && document.querySelector('[data-testid=today-view]')?.dataset.phase === 'body'", 30s))
            return false;
        if (!script_truth(s, "return !!document.querySelector('[data-testid=today-add-text]')"))
            s.execute("document.querySelector('#today-tabs [data-value=reminders]')?.click(); return true;");
        return s.wait_for("return !!document.querySelector('[data-testid=today-add-text]')", 10s);
    }
    bool open_memory_reminders(WebDriverSession& s) {
        if (!go(s, "#/memory")) return false;
        if (!s.wait_for("return !!document.querySelector('[data-testid=memory-tab-commitments]')", 30s)) return false;
        s.execute("document.querySelector('[data-testid=memory-tab-commitments]').click(); return true;");
        return s.wait_for("return !!document.querySelector('[data-testid=quick-add]') && !document.querySelector('.skeleton-row')", 30s);
    }

    TempDir home;
};

TEST_F(ReminderFormWalk, TodayAndMemoryOpenOneFormAndTodaySaysWhereASavedOneWent) {
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1400}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    s.execute("localStorage.setItem('tolvar.today.startHidden', '1'); return true;");
    // One due today, so Today shows its reminders.
    const std::string today = date_in(s, 0);
    ASSERT_TRUE(call_bridge(s, "ledger_record", {{"what", "Call Ann back"}, {"toWhom", "Ann"}, {"dueDate", today},
                                                 {"linkedVersionIds", json::array()}, {"requestId", "seed-1"}})
                    .contains("ok"));

    struct ReminderFormWords {
        std::string lang, myself, saved_start;
    };
    int round = 0;
    for (const ReminderFormWords& w : {ReminderFormWords{"en", "Myself", "Saved “Renew the passport"}, ReminderFormWords{"ar", "أنا", "حُفظ «Renew the passport"}}) {
        SCOPED_TRACE(w.lang);
        ++round;
        ASSERT_NO_FATAL_FAILURE(in_language(s, w.lang));

        // The same sentence in both places: one form, the same values.
        ASSERT_TRUE(open_today(s));
        type_and_enter(s, "[data-testid=today-add-text]", "flarb wibble zonk");
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'today-confirm-what'", 10s));
        const json on_today = form_read(s, "[data-testid=today-confirm]");
        shot(s, "reminder-form-today-" + w.lang);
        s.execute("document.querySelector('[data-testid=today-confirm-cancel]').click(); return true;");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=today-confirm]')", 10s));
        // Cancelled, the words are gone from the field that takes the focus back, as Memory's does.
        EXPECT_TRUE(s.wait_for("const f = document.querySelector('[data-testid=today-add-text]');"
                               " return document.activeElement === f && f.value === ''", 10s))
            << script_text(s, "return document.querySelector('[data-testid=today-add-text]')?.value");
        // Keys typed into it wake Add at once.
        EXPECT_TRUE(script_truth(s, "return document.querySelector('[data-testid=today-add-button]').matches(':disabled, [aria-disabled=true]')"));
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", json::array({
                                          {{"type", "keyDown"}, {"value", "x"}}, {{"type", "keyUp"}, {"value", "x"}}})}}})}});
        EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=today-add-text]').value === 'x'"
                               " && !document.querySelector('[data-testid=today-add-button]').matches(':disabled, [aria-disabled=true]')"
                               " && getComputedStyle(document.querySelector('[data-testid=today-add-button]')).opacity === '1'"
                               " && document.querySelector('[data-testid=today-add-button]').classList.contains('btn-primary')", 5s))
            << script_text(s, "const b = document.querySelector('[data-testid=today-add-button]'); return `${b.disabled} ${getComputedStyle(b).opacity}`;");
        shot(s, "reminder-form-today-typed-" + w.lang);
        s.execute("const f = document.querySelector('[data-testid=today-add-text]'); f.value = ''; f.dispatchEvent(new Event('input', {bubbles: true})); return true;");
        ASSERT_TRUE(open_memory_reminders(s));
        type_and_enter(s, "[data-testid=quick-add]", "flarb wibble zonk");
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'form-what'", 10s));
        const json in_memory = form_read(s, "[data-testid=reminder-form]");
        shot(s, "reminder-form-memory-" + w.lang);
        s.execute("document.querySelector('[data-testid=form-cancel]').click(); return true;");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=reminder-form]')", 10s));
        ASSERT_TRUE(on_today.is_object()) << on_today;
        EXPECT_EQ(on_today, in_memory);
        EXPECT_EQ(on_today["values"], (json::array({"flarb wibble zonk", w.myself, "date:" + today, "none"}))) << on_today;
        EXPECT_EQ(on_today["labels"].size(), 4u) << on_today;

        // Refused text says so on the form and leaves nothing.
        ASSERT_TRUE(open_today(s));
        type_and_enter(s, "[data-testid=today-add-text]", "Pay \u202Eback");
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-confirm]')", 10s));
        s.execute("document.querySelector('[data-testid=today-confirm-save]').click(); return true;");
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-confirm-error]')", 10s));
        auto open = call_bridge(s, "ledger_due_list", {{"asOfDate", date_in(s, 400)}});
        ASSERT_TRUE(open.contains("ok")) << open;
        for (const auto& e : open["ok"]) EXPECT_EQ(e["commitment"]["what"].get<std::string>().find("\u202E"), std::string::npos) << e;
        s.execute("document.querySelector('[data-testid=today-confirm-cancel]').click(); return true;");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=today-confirm]')", 10s));

        // Saved past the coming week: a line says where it went, and its link goes there.
        const std::string later = date_in(s, 20);
        type_and_enter(s, "[data-testid=today-add-text]", "Renew the passport on " + later);
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=today-confirm-due]')?.dataset.value === " + json(later).dump(), 10s));
        s.execute("document.querySelector('[data-testid=today-confirm-save]').click(); return true;");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=today-confirm]') && !!document.querySelector('[data-testid=today-saved-away]')", 10s))
            << text_of(s, "[data-testid=today-confirm-error]");
        EXPECT_EQ(text_of(s, "[data-testid=today-saved-away]").rfind(w.saved_start, 0), 0u) << text_of(s, "[data-testid=today-saved-away]");
        EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=today-add-text]').value"), "");
        shot(s, "reminder-form-saved-away-" + w.lang);
        s.execute("document.querySelector('[data-testid=today-saved-away-open]').click(); return true;");
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('.commitment-card.focused')"
                               " && document.querySelector('.commitment-card.focused .commitment-what')?.textContent === 'Renew the passport'", 10s));
        // A reminder the week shows needs no line.
        ASSERT_TRUE(open_today(s));
        type_and_enter(s, "[data-testid=today-add-text]", "Water the plants tomorrow");
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-confirm]')", 10s));
        s.execute("document.querySelector('[data-testid=today-confirm-save]').click(); return true;");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=today-confirm]')"
                               " && document.querySelectorAll('[data-testid=today-coming-up] .today-due-row').length === " + std::to_string(round), 10s));
        EXPECT_FALSE(script_truth(s, "return !!document.querySelector('[data-testid=today-saved-away]')"));
    }
}

}  // namespace
}  // namespace tolvar::testing::reminder_form
