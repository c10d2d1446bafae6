// The research plan card of the real app under Xvfb, over WebDriver, in
// English and Arabic: deep research is armed from the composer's options,
// the typed topic goes to the local model (the engine program answers from a
// written script), the card lists the steps, Go ahead finds no search ready
// and Not now closes it. Each state leaves a screenshot under
// build/test-artifacts/ui/.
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

namespace tolvar::testing::research_card {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void press(WebDriverSession& s, const std::string& text) {
    json list = json::array();
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        list.push_back({{"type", "keyDown"}, {"value", text.substr(i, len)}});
        list.push_back({{"type", "keyUp"}, {"value", text.substr(i, len)}});
        i += len;
    }
    // All the presses travel in one request under a single key source, which keeps them in order.
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
}

// One language's expectations. lang is both the setting's value and the screenshot suffix; title
// is expected on the menu item and again as the panel's heading.
struct Words {
    std::string lang, title, unavailable;
};

class ResearchCard : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    std::string dir() const { return (home.path() / "tolvar").string(); }
    fs::path script() const { return work.path() / "engine-script.txt"; }
    // A folder beside the script, named by adding ".requests" to its path; kept_with() looks there
    // for request bodies.
    fs::path requests() const { return fs::path(script().string() + ".requests"); }
    // Appends, so replies written earlier keep their place and the order of calls is the order of
    // the script. A separator line ends each reply.
    void then_replies(const std::vector<std::string>& replies) {
        std::ofstream out(script(), std::ios::app);
        for (const auto& r : replies) out << r << "\n---reply---\n";
    }
    // Tells whether a request with this max_tokens has been kept. It is polled while files may
    // still be arriving: parsing does not throw, and a body that is not yet a whole JSON object is
    // passed over until the next poll.
    bool kept_with(int tokens) const {
        if (!fs::exists(requests())) return false;
        for (const auto& e : fs::directory_iterator(requests())) {
            if (e.path().extension() != ".json") continue;
            auto body = json::parse(std::ifstream(e.path()), nullptr, false);
            if (body.is_object() && body.value("max_tokens", 0) == tokens) return true;
        }
        return false;
    }

    // Prepares the data folder with the tool before the app opens it. The import comes first
    // because its answer holds the id that default_model needs. The checks are EXPECT, since
    // ASSERT cannot be used in a function that returns a value.
    WebDriverSession::Options scripted_app() {
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = run_tool("models import " + dir() + " " + shell_quote((work.path() / "tiny.gguf").string()));
        EXPECT_EQ(imported.status, 0) << imported.text;
        const std::string model = imported.json.is_object() ? imported.json.value("id", std::string()) : "";
        EXPECT_FALSE(model.empty()) << imported.text;
        // The setting's value is JSON, so dump() puts the id in double quotes before the shell
        // quoting goes round it.
        EXPECT_EQ(run_tool("settings set " + dir() + " default_model " + shell_quote(json(model).dump())).status, 0);
        EXPECT_EQ(run_tool("settings apply " + dir() + " " + shell_quote(R"({"chatFollowUps":false,"onboardingDone":true})")).status, 0);
        // The first load's speed test and the start-up's warm-up.
        then_replies({"Hello.", "Hello."});
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = script().string();
        o.env["TOLVAR_TEST_FLAGS"] = "deep_research";
        return o;
    }

    // Both folders belong to the fixture, so they outlive the session, which is local to the test
    // body.
    TempDir home;
    TempDir work;
};

TEST_F(ResearchCard, APlanOfThreeStepsThenNoSearchInEnglishAndArabic) {
    WebDriverSession s(scripted_app());
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    // The plan needs the loaded model; the warm-up shows it is.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!kept_with(1) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // The loop also ends at its deadline; this tells the two endings apart.
    ASSERT_TRUE(kept_with(1));

    for (const Words& w : {Words{"en", "Deep research", "This kind of connection is not available yet."},
                           Words{"ar", "بحث معمّق", "هذا النوع من الاتصال غير متاح بعد."}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        // The hash is set first so that the reload lands on the chat. The mark on window goes with
        // the old page, which lets a script tell the two pages apart.
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.getElementById('composer-message')", 30s));
        // Queued before the topic is sent. In the raw string \n stays a JSON escape, so the plan
        // is four lines: a heading and three numbered steps.
        then_replies({R"({"plan": "Plan:\n1. Read tide tables\n2. Compare moon phases\n3. Ask a harbour office"})"});

        ASSERT_TRUE(click(s, "[data-testid=composer-plus-btn]"));
        // The language's tables arrive after the reload; the menu follows them.
        EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=plus-deep-research]')?.textContent === " +
                                   json(w.title).dump(), 10s))
            << text_of(s, "[data-testid=plus-deep-research]");
        shot(s, "research-menu-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=plus-deep-research]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=deep-research-toggle]')?.getAttribute('aria-pressed') === 'true'", 10s));
        // Key actions go to the focused element, so the composer needs the focus before press().
        s.execute("document.getElementById('composer-message').focus(); return true;");
        press(s, "tides in Bergen\uE007");

        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=deep-research-plan] li').length === 3", 30s))
            << text_of(s, "[data-testid=deep-research-panel]") << text_of(s, "[data-testid=composer]");
        // The heading line and the typed numbers must be gone from the steps. textContent leaves
        // out list markers, so numbers drawn by the list itself would not show here.
        EXPECT_EQ(s.execute("return [...document.querySelectorAll('[data-testid=deep-research-plan] li')].map(e => e.textContent);")
                      .value_or(json::array()),
                  json::array({"Read tide tables", "Compare moon phases", "Ask a harbour office"}));
        EXPECT_EQ(text_of(s, "[data-testid=deep-research-panel] h2"), w.title);
        // The fallback "x" makes a script that gives no answer fail the check instead of passing
        // as an empty field.
        EXPECT_EQ(s.execute("return document.getElementById('composer-message').value;").value_or(json("x")), json(""));
        shot(s, "research-plan-" + w.lang);

        ASSERT_TRUE(click(s, "[data-testid=deep-research-go]"));
        // dump() turns the words into a quoted script string. Until the status element exists the
        // left side is undefined, so the wait goes on.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=deep-research-panel] [role=status]')?.textContent === " +
                                   json(w.unavailable).dump(), 10s))
            << text_of(s, "[data-testid=deep-research-panel]");
        shot(s, "research-unavailable-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=deep-research-close]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=deep-research-panel]')", 10s));
    }
}

}  // namespace
}  // namespace tolvar::testing::research_card
