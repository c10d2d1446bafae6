// The servers section of the real app under Xvfb, over WebDriver, in English
// and Arabic: empty, a server on this computer tested as connected, one whose
// token is refused, a public http address refused by the form, and the
// removal's question. Each state leaves a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include "support/prerequisite.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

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

// Types into the add form as the page's input handlers see it.
void fill_form(WebDriverSession& s, const std::string& name, const std::string& address, const std::string& models,
               const std::string& token) {
    const nlohmann::json fields = {{"server-name", name}, {"server-address", address}, {"server-models", models}, {"server-add-token", token}};
    s.execute("for (const [id, value] of Object.entries(" + fields.dump() + ")) { const e = document.getElementById(id);"
              " e.value = value; e.dispatchEvent(new Event('input', { bubbles: true })); } return true;");
}

// Runs a server's test from its row, answering the consent question when the
// page asks one, and waits for the result line.
bool tested(WebDriverSession& s, const std::string& row) {
    if (!click(s, row + " [data-testid=server-test]")) return false;
    const std::string result = "!!document.querySelector('" + row + " [data-testid=server-test-result]')";
    if (!s.wait_for("return !!document.querySelector('[data-testid=consent-always-provider]') || " + result, std::chrono::seconds(20)))
        return false;
    click(s, "[data-testid=consent-always-provider]");
    return s.wait_for("return " + result, std::chrono::seconds(20));
}

struct Words {
    std::string lang, empty, connected, connected_word, unreachable, use_https, remove_question;
};

TEST(ServersSection, AddTestRefuseAndRemoveInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    // A model server that knows one token and lists one model.
    ScriptedServer server([](ScriptedConnection& c) {
        const auto& h = c.request().headers;
        auto auth = h.find("authorization");
        if (auth != h.end() && auth->second == "Bearer K") c.send(http_response(200, R"({"data":[{"id":"tiny"}]})"));
        else c.send(http_response(401, "no"));
    });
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
                                 "Remove and delete its token"},
                           Words{"ar", "لم تُضف أي خوادم. نماذجك تعمل على هذا الجهاز.", "متصل: نموذج واحد (tiny)", "متصل", "يتعذّر الوصول", "", "إزالة وحذف رمزه"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/settings/cloud'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && document.querySelector('[data-testid=servers-empty]')?.textContent === " +
                                   nlohmann::json(w.empty).dump(),
                               30s))
            << w.lang;
        shot(s, "servers-empty-" + w.lang);

        fill_form(s, "Far", "http://203.0.113.5", "", "");
        ASSERT_TRUE(click(s, "[data-testid=server-add-button]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=server-problem]')", 5s));
        if (!w.use_https.empty()) EXPECT_EQ(text_of(s, "[data-testid=server-problem]"), w.use_https);
        shot(s, "servers-http-refused-" + w.lang);

        fill_form(s, "Lab", url, "", "K");
        ASSERT_TRUE(click(s, "[data-testid=server-add-button]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=server-row]').length === 1", 10s));
        EXPECT_EQ(s.execute("return document.getElementById('server-add-token').value;"), nlohmann::json(""));
        ASSERT_TRUE(tested(s, "[data-testid=server-row]:nth-child(1)"));
        EXPECT_EQ(text_of(s, "[data-testid=server-test-result]"), w.connected);
        EXPECT_EQ(text_of(s, "[data-testid=server-status]"), w.connected_word);
        shot(s, "servers-connected-" + w.lang);

        fill_form(s, "Bad", url, "tiny", "wrong");
        ASSERT_TRUE(click(s, "[data-testid=server-add-button]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=server-row]').length === 2", 10s));
        ASSERT_TRUE(tested(s, "[data-testid=server-row]:nth-child(2)"));
        EXPECT_EQ(text_of(s, "[data-testid=server-row]:nth-child(2) [data-testid=server-status]"), w.unreachable);
        shot(s, "servers-token-refused-" + w.lang);

        ASSERT_TRUE(click(s, "[data-testid=server-row] [data-testid=server-remove]"));
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'server-remove-keep'", 5s));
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
