// The servers section of the real app under Xvfb, over WebDriver, in English
// and Arabic: empty, a server on this computer not checked until it is tested
// (its check's question saying only what the check sends) and then connected, one whose
// token is refused, a public http address refused by the form, a chat whose
// server is switched off, and the removal's question. Each state leaves a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/engine_server.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

// Types into the add form as the page's input handlers see it.
void fill_form(WebDriverSession& s, const std::string& name, const std::string& address, const std::string& models,
               const std::string& token) {
    const nlohmann::json fields = {{"server-name", name}, {"server-address", address}, {"server-models", models}, {"server-add-token", token}};
    s.execute("for (const [id, value] of Object.entries(" + fields.dump() + ")) { const e = document.getElementById(id);"
              " e.value = value; e.dispatchEvent(new Event('input', { bubbles: true })); } return true;");
}

// Runs a server's test from its row, answering the consent question when the
// page asks one, and waits for the result line. An asked question's label is
// kept in asked_label.
bool tested(WebDriverSession& s, const std::string& row, std::string* asked_label = nullptr) {
    if (!click(s, row + " [data-testid=server-test]")) return false;
    const std::string result = "!!document.querySelector('" + row + " [data-testid=server-test-result]')";
    if (!s.wait_for("return !!document.querySelector('[data-testid=consent-always-provider]') || " + result, std::chrono::seconds(20)))
        return false;
    if (asked_label && !text_of(s, "[data-testid=consent-dialog]").empty()) {
        *asked_label = text_of(s, "[data-testid=consent-dialog] label[for=consent-text]");
        // The check's own sentence says what stays; no second sentence beside it.
        if (!text_of(s, "[data-testid=consent-nothing-else]").empty()) *asked_label += " + a second sentence";
        shot(s, "servers-check-consent");
    }
    click_if_shown(s, "[data-testid=consent-always-provider]");
    return s.wait_for("return " + result, std::chrono::seconds(20));
}

struct Words {
    std::string lang, empty, connected, connected_word, unreachable, use_https, ai_service, remove_question, server_off, unchecked, check_label;
};

TEST(ServersSection, AddTestRefuseAndRemoveInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    // It has no model list, so the model is named by hand and the check asks it for a word.
    TempDir work;
    EngineServer server("K", work.path() / "engine.log");
    ASSERT_TRUE(server.ready(std::chrono::seconds(30)));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";

    TempDir home;
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));

    for (const Words& w : {Words{"en", "No servers added. Your models run on this device.", "Connected: 1 model (tiny)", "Connected", "Can't reach",
                                 "Use https://. Plain http:// is allowed only for this computer or a server on your own network.",
                                 "This address is an AI service, and Tolvar does not send your messages to one. Add a server you run yourself.",
                                 "Remove and delete its token", "Lab is turned off in Settings.", "Not checked yet", "This is all that will be sent:"},
                           Words{"ar", "لم تُضف أي خوادم. نماذجك تعمل على هذا الجهاز.", "متصل: نموذج واحد (tiny)", "متصل", "يتعذّر الوصول", "",
                                 "هذا العنوان خدمة ذكاء اصطناعي، ولا يرسل Tolvar رسائلك إلى أي منها. أضف خادمًا تشغّله بنفسك.", "إزالة وحذف رمزه",
                                 "Lab متوقف في الإعدادات.", "لم يُتحقق منه بعد", "هذا كل ما سيُرسل:"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/settings/cloud'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.querySelector('[data-testid=servers-empty]')?.textContent === " +
                                   nlohmann::json(w.empty).dump(),
                               30s))
            << w.lang;
        shot(s, "servers-empty-" + w.lang);

        fill_form(s, "Far", "http://203.0.113.5", "", "");
        ASSERT_TRUE(click(s, "[data-testid=server-add-button]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=server-problem]')", 5s));
        if (!w.use_https.empty()) {
            EXPECT_EQ(text_of(s, "[data-testid=server-problem]"), w.use_https);
        }
        shot(s, "servers-http-refused-" + w.lang);
        // The app knows the AI services' hosts; the page says its refusal in its own words.
        fill_form(s, "Far", "https://api.mistral.ai/v1", "", "");
        ASSERT_TRUE(click(s, "[data-testid=server-add-button]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=server-problem]')?.textContent === " +
                                   nlohmann::json(w.ai_service).dump(),
                               10s));

        fill_form(s, "Lab", url, "tiny", "K");
        ASSERT_TRUE(click(s, "[data-testid=server-add-button]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=server-row]').length === 1", 10s));
        EXPECT_EQ(s.execute("return document.getElementById('server-add-token').value;"), nlohmann::json(""));
        // Nothing has reached it yet.
        EXPECT_EQ(text_of(s, "[data-testid=server-status]"), w.unchecked);
        std::string asked;
        ASSERT_TRUE(tested(s, "[data-testid=server-row]:nth-child(1)", &asked));
        // The first language's check asks (the answer is kept for the host after).
        if (w.lang == "en") EXPECT_EQ(asked, w.check_label);
        else if (!asked.empty()) {
            EXPECT_EQ(asked, w.check_label);
        }
        EXPECT_EQ(text_of(s, "[data-testid=server-test-result]"), w.connected);
        EXPECT_EQ(text_of(s, "[data-testid=server-status]"), w.connected_word);
        shot(s, "servers-connected-" + w.lang);
        // A new page (as after a restart) still knows the server answered.
        s.execute("window.__old = true; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.querySelector('[data-testid=server-status]')?.textContent === " +
                                   nlohmann::json(w.connected_word).dump(),
                               30s))
            << text_of(s, "[data-testid=server-status]");

        fill_form(s, "Bad", url, "tiny", "wrong");
        ASSERT_TRUE(click(s, "[data-testid=server-add-button]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=server-row]').length === 2", 10s));
        ASSERT_TRUE(tested(s, "[data-testid=server-row]:nth-child(2)"));
        EXPECT_EQ(text_of(s, "[data-testid=server-row]:nth-child(2) [data-testid=server-status]"), w.unreachable);
        shot(s, "servers-token-refused-" + w.lang);

        // A chat on the server, then the server switched off: the chat screen says why it is not used.
        auto made = call_bridge(s, "chat_thread_create", {{"modelRef", {{"provider", "cloud:lab"}, {"model", "tiny"}}}});
        ASSERT_TRUE(made.contains("ok")) << made;
        ASSERT_TRUE(call_bridge(s, "providers_set_enabled", {{"id", "lab"}, {"enabled", false}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/chat/' + encodeURIComponent(" +
                  nlohmann::json(made["ok"]["id"].get<std::string>()).dump() + "); location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.querySelector('[data-testid=composer-server-unusable]')"
                               "?.textContent === " + nlohmann::json(w.server_off).dump(),
                               30s))
            << text_of(s, "[data-testid=composer-model]");
        shot(s, "chat-server-off-" + w.lang);
        ASSERT_TRUE(call_bridge(s, "providers_set_enabled", {{"id", "lab"}, {"enabled", true}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/settings/cloud'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.querySelectorAll('[data-testid=server-row]').length === 2", 30s));

        // A double click on Remove: its question takes Remove's place, and
        // the second press, landing there, is not the answer to it.
        // The presses as the page counts them, told by their releases (a press held back is not seen).
        s.execute("window.__details = []; document.addEventListener('mouseup', (e) => window.__details.push(e.detail), true); return true;");
        ASSERT_TRUE(press_at(s, middle_of(s, "[data-testid=server-row] [data-testid=server-remove]"), 2));
        ASSERT_TRUE(s.wait_for("return window.__details.length === 2", 5s)) << s.execute("return window.__details;").value_or(nullptr);
        EXPECT_EQ(s.execute("return window.__details;").value_or(nullptr), nlohmann::json::array({1, 2}));
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'server-remove-keep'", 5s));
        // An answer closes the question in the page's next drawing: two frames on, it is still asked.
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_TRUE(script_truth(s, "return !!document.querySelector('[data-testid=server-remove-yes]')"
                                    " && document.querySelectorAll('[data-testid=server-row]').length === 2;"))
            << "a double click on Remove answered its question";
        EXPECT_EQ(text_of(s, "[data-testid=server-remove-yes]"), w.remove_question);
        shot(s, "servers-remove-question-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=server-remove-yes]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=server-row]').length === 1"
                               " && document.activeElement?.dataset.testid === 'server-remove'", 10s));
        ASSERT_TRUE(click(s, "[data-testid=server-remove]"));
        ASSERT_TRUE(click(s, "[data-testid=server-remove-yes]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=servers-empty]')"
                               " && document.activeElement?.id === 'server-address'", 10s));
        auto listed = call_bridge(s, "providers_list");
        EXPECT_EQ(listed["ok"]["providers"].size(), 0u) << listed;
    }
}

}  // namespace
}  // namespace tolvar::testing
