// The assistant character in the real app under Xvfb, over WebDriver, in
// English and Arabic, in one start: it walks on the chat box by itself,
// arrow keys move it 6 points and pin it where it stays, a running reply
// (held by the scripted engine) turns it to thinking with its status beside
// it and leaves only "Stop thinking and answer" in the working line; with
// the character off the working line shows the phase in words, preparing
// and then thinking; Personalize chooses another character and name. A
// second start with the desktop's animations off shows it standing still.
// Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::character_walk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Words {
    std::string lang, thinking_locally, preparing, thinking, stop_thinking, position;
};

class CharacterWalk : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    fs::path data() const { return home.path() / "tolvar"; }
    fs::path go(int n) const { return work.path() / ("go" + std::to_string(n)); }
    fs::path kept() const { return work.path() / "engine-script.txt.requests"; }

    // The tiny model as the default; each scripted reply thinks, then holds
    // until the test lets it answer.
    WebDriverSession::Options app(int replies = 40) {
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = run_tool("models import " + shell_quote(data().string()) + " " + shell_quote((work.path() / "tiny.gguf").string()));
        EXPECT_EQ(imported.status, 0) << imported.text;
        const std::string id = imported.json.is_object() ? imported.json.value("id", std::string()) : "";
        const std::string dir = shell_quote(data().string());
        EXPECT_EQ(run_tool("settings set " + dir + " default_model " + shell_quote(json(id).dump())).status, 0);
        EXPECT_EQ(run_tool("settings set " + dir + " privacy " + shell_quote(R"({"memory_in_chats":false,"auto_titles":false})")).status, 0);
        EXPECT_EQ(run_tool("settings apply " + dir + " " + shell_quote(R"({"chatFollowUps":false,"onboardingDone":true,"memorySaveMode":"off"})")).status, 0);
        // Reply n holds until file go<n>: the app's own requests (its speed
        // test, a warm start) are let go as soon as they are seen.
        std::ofstream script(work.path() / "engine-script.txt");
        for (int n = 1; n <= replies; ++n)
            script << "---hold " << go(n).string() << "a---\n<think>Let me think about the tide.</think>\n---hold " << go(n).string()
                   << "---\nHigh water is at noon.\n---reply---\n";
        script.close();
        fs::create_directories(kept());
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = (work.path() / "engine-script.txt").string();
        return o;
    }

    // What each request to the engine ended with, for a failure's message.
    std::string requests() const {
        std::string out;
        for (const auto& [n, last] : asked()) out += std::to_string(n) + ": " + last.substr(0, 80) + "\n";
        return out;
    }

    // The last message of each request so far, by its number.
    std::map<int, std::string> asked() const {
        std::map<int, std::string> out;
        for (const auto& f : fs::directory_iterator(kept())) {
            if (f.path().extension() != ".json") continue;
            std::ifstream in(f.path());
            const json body = json::parse(in, nullptr, false);
            const auto messages = body.is_object() ? body.value("messages", json::array()) : json::array();
            const auto content = messages.empty() ? json() : messages.back().value("content", json());
            out[std::stoi(f.path().stem().string())] = content.is_string() ? content.get<std::string>() : content.dump();
        }
        return out;
    }

    void release(int n, const std::string& part = "") const {
        if (part.empty() || part == "a") std::ofstream(go(n).string() + "a") << "go";
        if (part.empty()) std::ofstream(go(n)) << "go";
    }

    // Lets every request but the one that asked `text` answer, and gives
    // that one's number once it came (0 when it did not within the bound).
    int held_request(const std::string& text, std::chrono::seconds limit = 30s) {
        for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            int mine = 0;
            for (const auto& [n, last] : asked()) {
                if (last == text && !fs::exists(go(n))) mine = n;
                else if (last != text && !fs::exists(go(n))) release(n);
            }
            if (mine) return mine;
        }
        return 0;
    }

    static bool truth(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_boolean() && v->get<bool>();
    }

    static double number(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_number() ? v->get<double>() : -1;
    }

    static void keys(WebDriverSession& s, const std::vector<std::string>& presses) {
        json list = json::array();
        for (const auto& k : presses) {
            list.push_back({{"type", "keyDown"}, {"value", k}});
            list.push_back({{"type", "keyUp"}, {"value", k}});
        }
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }

    static bool send(WebDriverSession& s, const std::string& text) {
        return truth(s, "const f = document.getElementById('composer-message'); if (!f) return false;"
                        " const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
                        " set.call(f, " + json(text).dump() + "); f.dispatchEvent(new Event('input', {bubbles: true})); return true;") &&
               s.wait_for("return !document.querySelector('[data-testid=composer-send]')?.matches(':disabled, [aria-disabled=true]')", 5s) && click(s, "[data-testid=composer-send]");
    }

    // The settings record's style and language reach the page as it loads;
    // the chat shown stays the same.
    static void reload(WebDriverSession& s, const std::string& lang, const std::string& style) {
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}, {"botStyle", style}}}}).contains("ok"));
        s.execute("window.__old = true; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.getElementById('composer-message')"
                               " && document.documentElement.lang === " + json(lang).dump(), 30s));
    }

    TempDir home;
    TempDir work;
};

constexpr const char* walker = "document.querySelector('[data-testid=composer-rim-bot]')";

TEST_F(CharacterWalk, WalksOnTheChatBoxMovesByArrowsAndShowsTheReplysWorkInEnglishAndArabic) {
    WebDriverSession s(app());
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 860}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));

    for (const Words& w : {Words{"en", "Thinking locally…", "Preparing reply…", "Thinking…", "Stop thinking and answer", "Tolvar position on chat box"},
                           Words{"ar", "يفكر على الجهاز…", "يجهّز الرد…", "يفكر…", "أوقف التفكير وأجب", "موضع Tolvar على مربع الدردشة"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(testing::go(s, "#/chat"));
        reload(s, w.lang, "full");

        // Left free it sets off from 18 by itself, as a slider with its name.
        ASSERT_TRUE(s.wait_for(std::string("const w = ") + walker + "; return !!w && w.dataset.walking === 'true' && w.dataset.pose === 'walk'"
                               " && Number(w.dataset.x) > 18", 10s))
            << s.execute(std::string("return ") + walker + "?.outerHTML ?? 'none';").value_or(json()).dump();
        EXPECT_EQ(s.execute(std::string("return ") + walker + ".getAttribute('role') + '|' + " + walker + ".getAttribute('aria-label');").value_or(json()),
                  json("slider|" + w.position));
        shot(s, "character-rim-walking-" + w.lang);

        // Arrows: 6 points each way from where it stood, pinned and kept.
        ASSERT_TRUE(truth(s, std::string(walker) + ".focus(); return document.activeElement === " + walker + ";"));
        keys(s, {"\uE014"});
        ASSERT_TRUE(s.wait_for(std::string("return ") + walker + ".dataset.pinned === 'true' && " + walker + ".dataset.walking === 'false'", 5s));
        const double pinned = number(s, std::string("return Number(") + walker + ".dataset.x);");
        EXPECT_EQ(number(s, "return Number(localStorage.getItem('tolvar.bot.pinnedComposerX'));"), pinned);
        keys(s, {"\uE012"});
        ASSERT_TRUE(s.wait_for(std::string("return Math.abs(Number(") + walker + ".dataset.x) - " + std::to_string(pinned - 6) + ") < 0.05", 5s))
            << number(s, std::string("return Number(") + walker + ".dataset.x);") << " after " << pinned;
        EXPECT_EQ(s.execute(std::string("return ") + walker + ".dataset.facing;").value_or(json()), json("left"));
        EXPECT_NEAR(number(s, "return Number(localStorage.getItem('tolvar.bot.pinnedComposerX'));"), pinned - 6, 0.05);
        shot(s, "character-rim-pinned-" + w.lang);

        // A reply that thinks: the walker thinks with its status, the working
        // line keeps only the stop button.
        const std::string question = "When is high water? (" + w.lang + ")";
        ASSERT_TRUE(send(s, question));
        const int first = held_request(question);
        ASSERT_GT(first, 0) << requests();
        release(first, "a");
        ASSERT_TRUE(s.wait_for(std::string("const w = ") + walker + "; return w.dataset.pose === 'thinking'"
                               " && document.querySelector('[data-testid=composer-rim-status]')?.textContent === " + json(w.thinking_locally).dump() +
                               " && document.querySelector('[data-testid=chat-working-stop-only] [data-testid=stop-thinking]')?.textContent === " +
                               json(w.stop_thinking).dump(), 30s))
            << text_of(s, "[data-testid=composer]") << "|" << text_of(s, "[data-testid=message-list]") << "\n" << requests();
        EXPECT_FALSE(truth(s, "return !!document.querySelector('[data-testid=chat-working-status]');"));
        shot(s, "character-rim-thinking-" + w.lang);
        release(first);
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]')"
                               " && [...document.querySelectorAll('[data-testid=message-assistant]')].some((m) => m.textContent.includes('High water is at noon.'))"
                               " && " + std::string(walker) + ".dataset.pose === 'idle' && !document.querySelector('[data-testid=composer-rim-status]')", 30s))
            << text_of(s, "[data-testid=message-list]");
        EXPECT_FALSE(truth(s, "return !!document.querySelector('[data-testid=chat-working-stop-only]');"));

        // With the character off there is no walker, and the working line
        // shows the phase with the assistant's eyes.
        reload(s, w.lang, "off");
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=message-assistant]')", 30s)) << "the same chat after the reload";
        EXPECT_FALSE(truth(s, std::string("return !!") + walker + ";"));
        const std::string again = "And tomorrow? (" + w.lang + ")";
        ASSERT_TRUE(send(s, again));
        const int second = held_request(again);
        ASSERT_GT(second, 0) << requests();
        // Before any thought the app is preparing the reply.
        ASSERT_TRUE(s.wait_for("const l = document.querySelector('[data-testid=chat-working-status]');"
                               " return !!l && l.dataset.phase === 'preparing' && !l.querySelector('[data-testid=stop-thinking]')"
                               " && l.querySelector('[data-testid=chat-working-status-label]')?.textContent === " + json(w.preparing).dump(), 30s))
            << text_of(s, "[data-testid=screen-chat]");
        shot(s, "character-working-preparing-" + w.lang);
        release(second, "a");
        ASSERT_TRUE(s.wait_for("const l = document.querySelector('[data-testid=chat-working-status]');"
                               " return !!l && l.dataset.phase === 'thinking' && l.dataset.mood === 'thinking'"
                               " && l.querySelector('[data-testid=chat-working-status-label]')?.textContent === " + json(w.thinking).dump() +
                               " && !!l.querySelector('[data-testid=chat-working-avatar] [data-testid=assistant-eyes].tolvar-think')"
                               " && !!l.querySelector('[data-testid=chat-working-rhythm]') && !!l.querySelector('[data-testid=stop-thinking]')", 30s))
            << text_of(s, "[data-testid=screen-chat]");
        shot(s, "character-working-line-" + w.lang);
        release(second);
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') && !document.querySelector('[data-testid=chat-working-status]')", 30s))
            << text_of(s, "[data-testid=screen-chat]");
        // The next language starts free again.
        s.execute("localStorage.removeItem('tolvar.bot.pinnedComposerX'); return true;");
    }

    // Personalize: a character, a name and the style, kept in the settings
    // and shown on the chat box.
    ASSERT_TRUE(testing::go(s, "#/settings/personalize"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=assistant-card] [data-testid=character-atlas]')", 10s));
    ASSERT_TRUE(click(s, "[data-testid=bot-style-full]"));
    ASSERT_TRUE(click(s, "[data-testid=character-atlas]"));
    ASSERT_TRUE(truth(s, "const f = document.querySelector('[data-testid=assistant-name]');"
                         " const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                         " set.call(f, '  Kit  '); f.dispatchEvent(new Event('input', {bubbles: true})); f.focus(); return true;"));
    keys(s, {"\uE007"});
    ASSERT_TRUE(click(s, "[data-testid=preview-pose-thinking]"));
    ASSERT_TRUE(s.wait_for("const b = document.querySelector('[data-testid=assistant-preview-bot]');"
                           " return b?.dataset.character === 'atlas' && b.dataset.pose === 'thinking' && b.getAttribute('aria-label') === 'Kit (يفكر)'", 10s))
        << text_of(s, "[data-testid=assistant-card]");
    shot(s, "character-settings-ar");
    auto stored = call_bridge(s, "settings_get", json::object());
    ASSERT_TRUE(stored.contains("ok")) << stored;
    EXPECT_EQ(stored["ok"].value("assistantCharacter", ""), "atlas");
    EXPECT_EQ(stored["ok"].value("assistantCustomName", json()), json("Kit"));
    EXPECT_EQ(stored["ok"].value("botStyle", ""), "full");
    ASSERT_TRUE(testing::go(s, "#/chat"));
    ASSERT_TRUE(s.wait_for(std::string("const w = ") + walker + "; return !!w && w.getAttribute('aria-label') === 'موضع Kit على مربع الدردشة'"
                           " && w.querySelector('[data-character]')?.dataset.character === 'atlas'", 10s));
}

TEST_F(CharacterWalk, StandsStillWhenTheDesktopTurnsAnimationsOff) {
    fs::create_directories(work.path() / "config" / "gtk-3.0");
    std::ofstream(work.path() / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
    auto o = app();
    o.env["XDG_CONFIG_HOME"] = (work.path() / "config").string();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 860}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for(std::string("return !!") + walker, 30s));
    ASSERT_TRUE(truth(s, "return matchMedia('(prefers-reduced-motion: reduce)').matches;"));
    // Long past the walk's start it still stands where it began, and the
    // figure's own motion is off.
    const std::string still = std::string("const w = ") + walker + "; return w.dataset.walking === 'false' && w.dataset.pose === 'idle' && Number(w.dataset.x) === 18"
                              " && getComputedStyle(w.querySelector('.bot-body')).animationName === 'none';";
    ASSERT_TRUE(s.wait_for(still, 5s));
    EXPECT_FALSE(s.wait_for(std::string("return ") + walker + ".dataset.walking === 'true';", 1500ms));
    EXPECT_TRUE(truth(s, still));
    shot(s, "character-rim-reduced-motion");
}

}  // namespace
}  // namespace tolvar::testing::character_walk
