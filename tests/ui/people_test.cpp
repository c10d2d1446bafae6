// The People tab in the real app under Xvfb, over WebDriver, in English and
// Arabic: the list with one person for three spellings, a person's page with
// both directions and a memory that names them, the merge question, and its
// refusal when the two were joined behind the page's back. Each state leaves
// a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The helpers are static and take the session, so their order matters: open_tab must leave the
// list drawn before ask_merge clicks a row, and ask_merge must leave the question open before
// refused_merge can confirm it. Helpers that use ASSERT macros return void because those macros
// return from the current function; a failure there ends the helper and marks the test failed, but
// the test body runs on.
class PeopleTab : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    static void shot(WebDriverSession& s, const std::string& name) {
        // The second callback runs one frame after the first, so changes already made to the DOM
        // have had a frame to be painted before the screenshot is taken.
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
    }
    static std::string text(WebDriverSession& s, const std::string& selector) {
        // A missing element and a failed script both come back as an empty string, so a comparison
        // with expected wording fails without dereferencing an empty result.
        auto v = s.execute("return document.querySelector(arguments[0])?.textContent ?? '';", {selector});
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    static void record(WebDriverSession& s, const std::string& what, const std::string& to_whom) {
        // The request id is built from the description, as in "req-Call Sam", so ids differ only
        // as long as the descriptions do.
        auto made = call_bridge(s, "ledger_record", {{"what", what}, {"toWhom", to_whom}, {"dueDate", "2031-01-06"},
                                                     {"linkedVersionIds", json::array()}, {"requestId", "req-" + what}});
        ASSERT_TRUE(made.contains("ok")) << made;
    }
    // The page again on the People tab, its list drawn.
    static bool open_tab(WebDriverSession& s) {
        // Changing the hash alone does not reload the page, hence the explicit reload. The marker
        // on window is lost with the old document, which lets the wait below tell the new page
        // from the old one.
        s.execute("window.__beforeReload = true; location.hash = '#/memory'; location.reload(); return true;");
        if (!s.wait_for("return " + page_let_in("__beforeReload") + " && !!document.querySelector('[data-testid=memory-tab-people]')", 30s)) return false;
        click(s, "[data-testid=memory-tab-people]");
        return s.wait_for("return !!document.querySelector('[data-testid=people-list]')", 30s);
    }
    // The person's page, then the merge question with `into` chosen.
    static void ask_merge(WebDriverSession& s, const std::string& from, const std::string& into, const std::string& lang) {
        // The name goes into a single-quoted attribute selector, so it must match the row's test
        // id exactly and hold no single quote.
        ASSERT_TRUE(click(s, "[data-testid='person-row-" + from + "']"));
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'person-heading'", 30s));
        shot(s, "people-person-" + lang);
        ASSERT_TRUE(click(s, "[data-testid=person-merge-start]"));
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'person-merge-choice-0'", 30s));
        // The choice is found by its exact text, so the walk does not depend on the order of the
        // names. The script returns false when no button matches, and the assertion then prints
        // the name that was sought.
        auto chose = s.execute("const b = [...document.querySelectorAll('[data-testid^=person-merge-choice-]')]"
                               ".find((e) => e.textContent === arguments[0]); if (!b) return false; b.click(); return true;",
                               {into});
        ASSERT_TRUE(chose && *chose == true) << into;
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=person-merge-ask]')", 30s));
        shot(s, "people-merge-ask-" + lang);
    }
    // The two are joined behind the page's back, so the page's merge is
    // refused as already shown together.
    static void refused_merge(WebDriverSession& s, const std::string& from, const std::string& into) {
        // The bridge joins the pair in the opposite direction to the page's question: while the
        // page asks to show Sam as Dana, this call merges Dana into Sam. It has to come before the
        // confirming click.
        ASSERT_TRUE(call_bridge(s, "people_merge", {{"from", into}, {"into", from}}).contains("ok"));
        ASSERT_TRUE(click(s, "[data-testid=person-merge-confirm]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=people-action-error]')", 30s));
    }

    // As a fixture member it outlives the session, which is local to the test body and is
    // destroyed first.
    TempDir home;
};

TEST_F(PeopleTab, TheListAPersonAndARefusedMergeInEnglishAndArabic) {
    auto session = std::make_unique<WebDriverSession>(options_with_data_home(home.path()));
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    record(s, "Call Sam", "Sam");
    // The trailing space and the letter case both differ from "Sam", yet this record has to count
    // towards the same person.
    record(s, "Lunch with sam", "sam ");
    record(s, "Return the drill", "SAM");
    record(s, "Send the photos", "Dana");
    record(s, "Pay back the tickets", "Sammy");
    record(s, "Bring the cake", "Noor");
    ASSERT_TRUE(call_bridge(s, "memory_remember", {{"content", "Sam likes green tea"}, {"kind", "preference"}, {"requestId", "m1"}})
                    .contains("ok"));

    ASSERT_TRUE(open_tab(s));
    EXPECT_EQ(text(s, "[data-testid='person-row-Sam'] .person-badge"), "You owe 3, Owes you 0");
    auto rows = s.execute("return document.querySelectorAll('[data-testid=person-card]').length;");
    // Six records give four cards: three spellings of Sam, then Dana, Sammy and Noor. Sammy must
    // stay separate although the name begins with Sam. A failed script yields a null json, which
    // does not equal 4.
    EXPECT_EQ(rows ? *rows : json(), 4) << "Sam, sam and SAM are one person";
    shot(s, "people-list-en");

    ask_merge(s, "Sam", "Dana", "en");
    EXPECT_EQ(text(s, "[data-testid=person-heading]"), "Sam");
    const std::string same = text(s, "[data-testid=person-same-name]");
    // Either order of the other spellings is accepted, and "sam " is expected without its trailing
    // space.
    EXPECT_TRUE(same.find("sam, SAM") != std::string::npos || same.find("SAM, sam") != std::string::npos) << same;
    EXPECT_EQ(text(s, "[data-testid=person-memories] .person-memory-text"), "Sam likes green tea");
    // These checks run with the merge question already open, so the person's page must still be in
    // the document behind it.
    EXPECT_EQ(s.execute("return document.querySelectorAll('[data-testid=person-i-owe] .commitment-card').length;").value_or(json()), 3);
    EXPECT_EQ(text(s, "#person-merge-ask"),
              "Show “Sam” as “Dana”? Their commitments and memories will be listed together. You can separate them again.");
    refused_merge(s, "Sam", "Dana");
    EXPECT_EQ(text(s, "[data-testid=people-action-error]"), "The names were not merged: they are already shown together.");
    shot(s, "people-merge-refused-en");
    // Escape goes back to the list, onto the person's row.
    s.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
    EXPECT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'person-row-Sam'", 30s));

    // Arabic: the same walk on the other names.
    auto arabic = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(arguments[0]);");
    // With no other arguments passed, arguments[0] is the completion callback, so the script
    // finishes with the value updateSettings resolves to, which must be true.
    ASSERT_TRUE(arabic && *arabic == true);
    ASSERT_TRUE(open_tab(s));
    // open_tab has just reloaded the page, so the right-to-left direction shows that the language
    // setting survived the reload.
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl'", 30s));
    EXPECT_EQ(text(s, "[data-testid=memory-tab-people]"), "الأشخاص");
    shot(s, "people-list-ar");
    // Sam and Dana were joined during the English walk, so this one needs a pair that is still
    // separate.
    ask_merge(s, "Sammy", "Noor", "ar");
    refused_merge(s, "Sammy", "Noor");
    EXPECT_EQ(text(s, "[data-testid=people-action-error]"), "لم يُدمج الاسمان: إنهما معروضان معًا بالفعل.");
    shot(s, "people-merge-refused-ar");
    auto english = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(arguments[0]);");
    ASSERT_TRUE(english && *english == true);
}

}  // namespace
}  // namespace tolvar::testing
