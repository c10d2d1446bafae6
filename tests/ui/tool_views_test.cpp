// The tool servers, APIs and webhooks views of the real app under Xvfb, over
// WebDriver, in English and Arabic: no servers, one on the SDK peer working,
// the same one unreachable once the peer is gone, the removal's question; an
// OpenAPI file imported through the file dialog; the webhook form with its
// preview. Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include "support/mcp_peer.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

void type_into(WebDriverSession& s, const nlohmann::json& fields) {
    s.execute("for (const [id, value] of Object.entries(" + fields.dump() + ")) { const e = document.getElementById(id);"
              " e.value = value; e.dispatchEvent(new Event('input', { bubbles: true })); } return true;");
}

// Opens a settings page in a language, reloading so the page starts as a
// person's would; ready is a script that answers true once it has loaded.
bool open_in(WebDriverSession& s, const std::string& lang, const std::string& hash, const std::string& ready) {
    if (!call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok")) return false;
    s.execute("window.__old = true; location.hash = " + nlohmann::json(hash).dump() + "; location.reload(); return true;");
    return s.wait_for("return " + page_let_in() + " && document.documentElement.lang === " + nlohmann::json(lang).dump() + " && (" + ready + ")", 30s);
}

std::string status_is(const std::string& word) {
    return "document.querySelector('[data-testid^=mcp-server-] [data-testid=mcp-status]')?.textContent === " + nlohmann::json(word).dump();
}

TEST(ToolViews, ServersApisAndWebhooksInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir work;
    McpPeer peer(work.path());
    ASSERT_TRUE(peer.running());
    const auto petstore = std::filesystem::path(TOLVAR_SOURCE_DIR) / "tests" / "fixtures" / "openapi" / "petstore-3.0.json";

    TempDir home;
    auto options = options_with_data_home(home.path());
    options.env["TOLVAR_TEST_FLAGS"] = "mcp_oauth";
    options.env["TOLVAR_TEST_PICK"] = petstore.string();
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));

    const std::string empty = "document.querySelector('[data-testid=mcp-empty]')";
    ASSERT_TRUE(open_in(s, "en", "#/settings/tools", "!!" + empty));
    EXPECT_EQ(text_when(s, "[data-testid=mcp-empty]", "No tool servers yet."), "No tool servers yet.");
    shot(s, "tools-none-en");
    ASSERT_TRUE(open_in(s, "ar", "#/settings/tools", "!!" + empty));
    EXPECT_EQ(text_when(s, "[data-testid=mcp-empty]", "لا خوادم أدوات بعد."), "لا خوادم أدوات بعد.");
    EXPECT_EQ(s.execute("return document.documentElement.dir;"), nlohmann::json("rtl"));
    shot(s, "tools-none-ar");

    // The form's own refusal sends nothing.
    ASSERT_TRUE(open_in(s, "en", "#/settings/tools", "!!" + empty));
    type_into(s, {{"mcp-name", "Notes"}, {"mcp-address", "ftp://mcp-json.example.com/mcp"}});
    ASSERT_TRUE(click(s, "[data-testid=mcp-add]"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=mcp-problem]')?.textContent === "
                           "'The address must start with https:// and name the server.'", 5s));

    // Adding asks before the first connection; the token field is cleared at once.
    type_into(s, {{"mcp-address", "https://mcp-json.example.com/mcp"}, {"mcp-token", "peer-token"}});
    ASSERT_TRUE(click(s, "[data-testid=mcp-add]"));
    EXPECT_EQ(s.execute("return document.getElementById('mcp-token').value;"), nlohmann::json(""));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=consent-always], [data-testid=consent-allow-once]') || " +
                               status_is("Working"), 20s));
    click_if_shown(s, "[data-testid=consent-always]") || click_if_shown(s, "[data-testid=consent-allow-once]");
    ASSERT_TRUE(s.wait_for("return " + status_is("Working"), 20s)) << text_of(s, "[data-testid=mcp-error]");
    const std::string tools = text_of(s, "[data-testid=mcp-tools]");
    // The peer's four tools, by the labels it gives them.
    EXPECT_EQ(tools, "Tools: Echo, picture, slow, broken");
    EXPECT_EQ(s.execute("return document.getElementById('mcp-name').value + document.getElementById('mcp-address').value;"),
              nlohmann::json(""));
    auto listed = call_bridge(s, "mcp_servers_list");
    ASSERT_EQ(listed["ok"]["servers"].size(), 1u) << listed;
    EXPECT_TRUE(listed["ok"]["servers"][0]["hasToken"].get<bool>());
    EXPECT_EQ(listed["ok"]["servers"][0]["host"], "mcp-json.example.com");
    shot(s, "tools-working-en");
    ASSERT_TRUE(open_in(s, "ar", "#/settings/tools", status_is("يعمل")));
    shot(s, "tools-working-ar");

    // With the peer gone a check records it as unreachable; the list keeps it.
    peer.stop();
    ASSERT_TRUE(click(s, "[data-testid=mcp-check]"));
    ASSERT_TRUE(s.wait_for("return " + status_is("يتعذّر الوصول إليه"), 30s)) << text_of(s, "[data-testid=mcp-error]");
    shot(s, "tools-unreachable-ar");
    ASSERT_TRUE(open_in(s, "en", "#/settings/tools", status_is("Not reachable")));
    EXPECT_EQ(text_when(s, "[data-testid^=mcp-server-] .ext-status", "Not reachable"), "Not reachable");
    shot(s, "tools-unreachable-en");

    // The removal asks in place with Keep focused.
    ASSERT_TRUE(click(s, "[data-testid=mcp-remove]"));
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'mcp-remove-keep'", 5s));
    EXPECT_EQ(text_when(s, "[data-testid=mcp-remove-yes]", "Remove and delete its token"), "Remove and delete its token");
    shot(s, "tools-remove-question-en");
    ASSERT_TRUE(open_in(s, "ar", "#/settings/tools", "!!document.querySelector('[data-testid=mcp-remove]')"));
    ASSERT_TRUE(click(s, "[data-testid=mcp-remove]"));
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'mcp-remove-keep'", 5s));
    EXPECT_EQ(text_when(s, "[data-testid=mcp-remove-yes]", "إزالة وحذف رمزه"), "إزالة وحذف رمزه");
    shot(s, "tools-remove-question-ar");
    ASSERT_TRUE(click(s, "[data-testid=mcp-remove-yes]"));
    ASSERT_TRUE(s.wait_for("return !!" + empty + " && document.activeElement?.id === 'main-region'", 10s));
    EXPECT_EQ(call_bridge(s, "mcp_servers_list")["ok"]["servers"].size(), 0u);

    // An OpenAPI file through the file dialog.
    const std::string api_row = "document.querySelector('[data-testid^=api-]:not([data-testid=api-import])')";
    ASSERT_TRUE(open_in(s, "en", "#/settings/apis", "!!document.querySelector('[data-testid=apis-empty]')"));
    ASSERT_TRUE(click(s, "[data-testid=api-import]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=api-operations]')", 10s)) << text_of(s, "[data-testid=apis-error]");
    const std::string meta = text_of(s, "[data-testid=apis-list] .ext-meta");
    EXPECT_NE(meta.find("Calls go to petstore3.example.com."), std::string::npos) << meta;
    EXPECT_NE(text_of(s, "[data-testid=api-operations]").find("Update an existing pet"), std::string::npos);
    shot(s, "apis-imported-en");
    ASSERT_TRUE(open_in(s, "ar", "#/settings/apis", "!!" + api_row + "?.querySelector('[data-testid=api-operations]')"));
    // The language's tables arrive after the page opens; the row follows them.
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=apis-list] .ext-meta')?.textContent"
                           ".includes('تذهب الاستدعاءات إلى')", 10s))
        << text_of(s, "[data-testid=apis-list] .ext-meta");
    shot(s, "apis-imported-ar");

    // The webhook form and what it would send.
    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(open_in(s, lang, "#/settings/developer", "!!document.querySelector('[data-testid=webhooks-empty]')"));
        // The add button is usable once the section has read its limits.
        ASSERT_TRUE(s.wait_for("const b = document.querySelector('[data-testid=webhook-add]'); return !!b && !b.disabled", 10s))
            << text_of(s, "[data-testid=webhooks-section]");
        ASSERT_TRUE(click(s, "[data-testid=webhook-add]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=webhook-form]')", 5s));
        type_into(s, {{"webhook-name", "Build lamp"}, {"webhook-url", "http://hooks.example.com/tolvar"}});
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=webhook-https]')"
                               " && document.querySelector('[data-testid=webhook-submit]').matches(':disabled, [aria-disabled=true]')", 5s));
        type_into(s, {{"webhook-url", "https://hooks.example.com/tolvar"}});
        ASSERT_TRUE(click(s, "[data-testid=webhook-event-memory_saved]"));
        ASSERT_TRUE(click(s, "[data-testid=webhook-preview]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=webhook-preview-box] pre').length === 2", 5s))
            << text_of(s, "[data-testid=webhook-error]");
        const std::string first = text_of(s, "[data-testid=webhook-preview-box] pre");
        EXPECT_NE(first.find("\n  \"event\": \"reply_finished\""), std::string::npos) << first;
        EXPECT_FALSE(s.execute("return !!document.querySelector('[data-testid=webhook-https]');")->get<bool>());
        s.execute("document.querySelector('[data-testid=webhook-preview-box]').scrollIntoView({ block: 'end' }); return true;");
        shot(s, "webhook-preview-" + lang);
    }
}

}  // namespace
}  // namespace tolvar::testing
