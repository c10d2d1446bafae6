// The first start in the real window, from a fresh data folder to "Hello"
// answered: the language step, the terms sheet, the model step, the
// suggested model arriving from the fake hub, a hub file's consent question
// refused, the reply, the network screen with the download's record, and
// the palette and help sheet opened from the keyboard. The
// English road is walked by keyboard alone; the Arabic one by presses. Terms
// accepted in an older version are asked again; after a kill the next start
// offers the crash note once. Each state leaves a
// screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/fake_hub.h"
#include "support/hub_fixtures.h"
#include "support/prerequisite.h"
#include "support/signal_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kFileTarget = "/tester/tiny-GGUF/resolve/0123456789abcdef0123456789abcdef01234567/tiny-Q4_K_M.gguf";

class FirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        bytes = read_file(tiny_chat_model());
        FakeHub& hub = shared_fake_hub();
        hub.set_untrusted_hosts({});
        const std::string sha = sha256_hex(bytes);
        const std::string repo = std::string(R"({"id":"tester/tiny-GGUF","sha":")") + kCommit +
                                 R"(","gated":false,"pipeline_tag":"text-generation","tags":["gguf"],"cardData":{"license":"mit"},)"
                                 R"("gguf":{"architecture":"llama","context_length":2048,"chat_template":"{{ messages }}"},"siblings":[{"rfilename":"tiny-Q4_K_M.gguf","lfs":{"sha256":")" + sha +
                                 R"(","size":)" + std::to_string(bytes.size()) + "}}]}";
        // Served slowly enough that the page shows the download on its way.
        const std::uint64_t throttle = std::max<std::uint64_t>(bytes.size() / 4, 64 << 10);
        hub.set_handler([this, repo, throttle](const HubRequest& r) {
            if (r.target.starts_with("/api/models/tester/tiny-GGUF")) return json_reply(repo);
            if (r.target == kFileTarget) {
                auto reply = file_reply(r, bytes);
                reply.throttle_bytes_per_s = throttle;
                return reply;
            }
            return json_reply("{}", 404);
        });
        hub.clear_requests();
        write_file(folder / "catalogue.json",
                   R"({"schema":1,"models":[{"id":"tiny-dl","name":"Tiny Chat","family":"Tiny","quant":"Q4_K_M",
            "repo":"tester/tiny-GGUF","filename":"tiny-Q4_K_M.gguf","size_bytes":)" + std::to_string(bytes.size()) +
                       R"(,"provider":"Tester","licence":"MIT","licence_url":"https://licence.example","ctx_train":2048,
            "capabilities":{"vision":false,"tools":false,"reasoning":false},
            "shape":{"layers":2,"embd":64,"heads":4,"kv_heads":4,"key_dim":16,"value_dim":16,"vocab":300},"note":"tiny","hub_verified":true}]})");
    }

    std::string dir() const { return (home.path() / "tolvar").string(); }

    std::unique_ptr<WebDriverSession> open(bool fresh) {
        auto o = options_with_data_home(home.path(), fresh);
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_TEST_CATALOGUE"] = (folder / "catalogue.json").string();
        auto s = std::make_unique<WebDriverSession>(o);
        if (!s->ok()) {
            ADD_FAILURE() << s->error();
            return nullptr;
        }
        s->command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
        return s;
    }

    static void keys(WebDriverSession& s, const std::string& text) {
        json list = json::array();
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            list.push_back({{"type", "keyDown"}, {"value", text.substr(i, len)}});
            list.push_back({{"type", "keyUp"}, {"value", text.substr(i, len)}});
            i += len;
        }
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }

    // Ctrl held around one key.
    static void ctrl(WebDriverSession& s, const std::string& key) {
        json list = json::array({{{"type", "keyDown"}, {"value", "\uE009"}}, {{"type", "keyDown"}, {"value", key}},
                                 {{"type", "keyUp"}, {"value", key}}, {{"type", "keyUp"}, {"value", "\uE009"}}});
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }

    static bool focused(WebDriverSession& s, const std::string& selector) {
        auto v = s.execute("return !!document.activeElement && document.activeElement.matches(arguments[0]);", {selector});
        return v && v->is_boolean() && v->get<bool>();
    }

    // By keyboard: Tab until the control has focus, then Enter. Otherwise a press.
    bool activate(WebDriverSession& s, const std::string& selector) {
        if (!by_keys) {
            auto v = s.execute("const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;",
                               {selector});
            return v && v->is_boolean() && v->get<bool>();
        }
        for (int i = 0; i < 40 && !focused(s, selector); ++i) keys(s, "\uE004");
        if (!focused(s, selector)) return false;
        keys(s, "\uE007");
        return true;
    }

    void shot(WebDriverSession& s, const std::string& name) {
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / ("first-run-" + name + "-" + lang + ".png"))) << name;
    }

    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    std::size_t file_requests() {
        std::size_t n = 0;
        for (const auto& r : shared_fake_hub().requests()) n += r.target == kFileTarget;
        return n;
    }

    void walk();

    TempDir home;
    TempDir folder;
    std::string bytes;
    std::string lang = "en";
    bool by_keys = true;
};

void FirstRun::walk() {
    auto s = open(true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=onboarding]')?.dataset.step === 'language'", 30s));
    if (lang != "en") {
        s->execute("const sel = document.getElementById('onboarding-language'); sel.value = arguments[0];"
                   "sel.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                   {lang});
        ASSERT_TRUE(s->wait_for("return document.documentElement.lang === '" + lang + "' && document.documentElement.dir === 'rtl' &&"
                                " document.querySelector('#onboarding-title').textContent !== 'Your AI. On your device.'",
                                10s));
    } else {
        EXPECT_EQ(text(*s, "return document.querySelector('#onboarding-title').textContent;"), "Your AI. On your device.");
    }
    // The first card's picture is the drawn mark, not an empty square.
    EXPECT_TRUE(s->execute("return !!document.querySelector('[data-testid=onboarding] .logo-mark svg');") == json(true));
    // The language's label stands clear of its box, and of the focus ring drawn around it.
    const auto gap = s->execute("const l = document.querySelector('label[for=onboarding-language]').getBoundingClientRect();"
                                " const b = document.getElementById('onboarding-language').getBoundingClientRect();"
                                " const rtl = document.documentElement.dir === 'rtl';"
                                " return Math.round(Math.max(b.top - l.bottom, rtl ? l.left - b.right : b.left - l.right));");
    ASSERT_TRUE(gap && gap->is_number()) << (gap ? gap->dump() : "");
    EXPECT_GE(gap->get<int>(), 8);
    shot(*s, "language");

    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'onboarding-continue'", 5s) || !by_keys);
    ASSERT_TRUE(activate(*s, "[data-testid=onboarding-continue]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=onboarding-tier-balanced] input:checked')", 20s))
        << text(*s, "return document.querySelector('[data-testid=onboarding]')?.innerText ?? '';");
    EXPECT_TRUE(s->wait_for("return document.activeElement?.name === 'your-model'", 5s)) << "the chosen card takes focus";
    EXPECT_EQ(text(*s, "return [...document.querySelectorAll('[data-testid=onboarding] button')].map((b) => b.textContent).join('|');")
                  .find("Use a computer you own"),
              std::string::npos)
        << "nothing can be added on the network screen, so it is not offered";
    // Each card's maker line lies inside its card, as text, not a round badge on its edge.
    EXPECT_EQ(text(*s, "return [...document.querySelectorAll('.model-card')].filter((card) => {"
                       " const m = card.querySelector('.model-card-body > span:first-child'); if (!m || !m.textContent) return false;"
                       " const a = card.getBoundingClientRect(), b = m.getBoundingClientRect();"
                       " return b.top < a.top || b.bottom > a.bottom || getComputedStyle(m).borderRadius === '50%'; }).length + '';"),
              "0");
    shot(*s, "model-step");

    ASSERT_TRUE(activate(*s, "[data-testid=onboarding-terms-link]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=terms-sheet]')", 5s));
    shot(*s, "terms-sheet");
    keys(*s, "\uE00C");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=terms-sheet]') &&"
                            " document.activeElement?.dataset.testid === 'onboarding-terms-link'",
                            5s));

    // A catalogue pick comes from the app's own model hub, which needs no question.
    ASSERT_TRUE(activate(*s, "[data-testid=onboarding-start]"));

    // On its way: two different percents, then in the library.
    std::set<std::string> seen;
    for (int i = 0; i < 400 && seen.size() < 2; ++i) {
        const std::string pct = text(*s, "const m = (document.querySelector('[data-testid=setup-status]')?.textContent ?? '').match(/(\\d+)\\s*%/);"
                                         " return m && m[1] !== '0' && m[1] !== '100' ? m[1] : '';");
        if (!pct.empty() && seen.insert(pct).second) shot(*s, "downloading-" + std::to_string(seen.size()));
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(seen.size(), 2u) << "the download showed two percents";
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=chat-no-model]') && !!document.querySelector('[data-testid=composer]')", 60s))
        << text(*s, "return document.body.innerText;");
    shot(*s, "done");

    auto view = run_tool("settings view " + dir());
    EXPECT_EQ(view.json["termsAccepted"], "1.1.0") << view.text;
    EXPECT_EQ(view.json["onboardingDone"], true);
    EXPECT_EQ(view.json["defaultModel"]["model"], "tiny-dl") << view.text;
    EXPECT_GE(file_requests(), 1u);

    // A file from the hub asks first: the question names the file and its
    // bytes; refused, nothing is fetched and the record says so.
    shared_fake_hub().clear_requests();
    auto files = call_bridge(*s, "models_hub_files", {{"repo", "tester/tiny-GGUF"}});
    ASSERT_TRUE(files.contains("ok") && files["ok"].is_array() && !files["ok"].empty()) << files;
    const std::string hub_id = files["ok"][0]["id"];
    s->execute_async("const done = arguments[1]; window.webkit.messageHandlers.tolvar.postMessage({cmd: 'downloads_start', args: {modelId: arguments[0]}}).then(() => {}, () => {}); done(true);",
                     {hub_id});
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=consent-dialog]')", 20s))
        << text(*s, "return document.body.innerText;");
    if (lang == "en") {
        EXPECT_EQ(text(*s, "return document.querySelector('#consent-title').textContent;"), "Download this model from Hugging Face?");
        const std::string size = text(*s, "return document.querySelector('[data-testid=consent-size]').textContent;");
        // The file's own name is 33 bytes; the download it starts is waiting with its size.
        EXPECT_EQ(size, "Request sent: 33 bytes. Download size: ~475 KB.");
    }
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=consent-text]').value;"), "tester/tiny-GGUF/tiny-Q4_K_M.gguf");
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'consent-deny'", 5s)) << "the first button takes focus";
    shot(*s, "consent");
    ASSERT_TRUE(activate(*s, "[data-testid=consent-deny]"));
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=consent-dialog]')", 10s));
    auto refused = run_tool("network list " + dir() + " " + shell_quote(R"({"range":"all","outcome":"denied"})"));
    ASSERT_TRUE(refused.json.is_array()) << refused.text;
    EXPECT_EQ(refused.json.size(), 1u) << refused.text;
    EXPECT_EQ(file_requests(), 0u) << "no file request reached the hub";

    // "Hello", answered in a thread whose replies stay short.
    auto made = call_bridge(*s, "chat_thread_create", json::object());
    ASSERT_TRUE(made.contains("ok")) << made;
    const std::string thread = made["ok"]["id"];
    EXPECT_TRUE(call_bridge(*s, "chat_thread_update", {{"id", thread}, {"params", {{"maxTokens", 12}}}}).contains("ok"));
    s->execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {thread});
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=chat-empty]') && !document.querySelector('[inert]')", 10s));
    if (by_keys) {
        for (int i = 0; i < 60 && !focused(*s, "#composer-message"); ++i) keys(*s, "\uE004");
        ASSERT_TRUE(focused(*s, "#composer-message"));
    } else {
        s->execute("document.getElementById('composer-message').focus(); return true;");
    }
    keys(*s, "Hello\uE007");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                            " !!document.querySelector('[data-testid=message-assistant] [data-testid=speed-line]')",
                            120s));
    EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=composer-model]')?.dataset.state === 'loaded'", 15s));
    if (lang == "en") {
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=composer-model-state]').textContent;"), "Loaded");
    }
    shot(*s, "hello-answered");

    // The chat bar names the chat; the model sheet opens, walks and closes by key
    // (or opens by a press and closes on the row already chosen).
    EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=chat-bar-title]')?.textContent.trim()", 5s));
    const char* pill = "[data-testid=composer-model]";
    const std::string sheet_open = "return !!document.querySelector('[data-testid=model-sheet]');";
    if (by_keys) {
        for (int i = 0; i < 60 && !focused(*s, pill); ++i) keys(*s, "\uE004");
        ASSERT_TRUE(focused(*s, pill));
        keys(*s, "\uE015");  // ArrowDown
        ASSERT_TRUE(s->wait_for(sheet_open, 5s));
        // The active row starts on the chosen model; End and Home stay on enabled rows.
        EXPECT_TRUE(s->wait_for("const a = document.querySelector('[data-testid=model-row][data-active=true]');"
                                " return !!a && a.getAttribute('aria-selected') === 'true';",
                                5s));
        keys(*s, "\uE010");  // End
        EXPECT_TRUE(s->wait_for("const a = document.querySelector('[data-testid=model-row][data-active=true]');"
                                " return !!a && a.getAttribute('aria-disabled') !== 'true';",
                                5s));
        keys(*s, "\uE011");  // Home
        EXPECT_TRUE(s->wait_for("const a = document.querySelector('[data-testid=model-row][data-active=true]');"
                                " return !!a && a.getAttribute('aria-disabled') !== 'true';",
                                5s));
        shot(*s, "model-sheet");
        keys(*s, "\uE00C");  // Escape
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=model-sheet]');", 5s));
        EXPECT_TRUE(focused(*s, pill)) << "focus goes back to the pill";
        // Space opens it (and it stays open once the key is up); Tab closes it.
        keys(*s, " ");
        ASSERT_TRUE(s->wait_for(sheet_open, 5s));
        EXPECT_TRUE(s->execute(sheet_open).value_or(false)) << "still open after the key went up";
        keys(*s, "\uE004");
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=model-sheet]');", 5s));
        // A temporary chat from the bar, and back to a new chat.
        for (int i = 0; i < 80 && !focused(*s, "[data-testid=chat-bar-temporary]"); ++i) keys(*s, "\uE004");
        ASSERT_TRUE(focused(*s, "[data-testid=chat-bar-temporary]"));
        keys(*s, "\uE007");
        EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=chat-bar-title]')?.textContent === 'Temporary chat' &&"
                                " !!document.querySelector('[data-testid=chat-bar-exit-temporary]');",
                                5s));
        shot(*s, "chat-bar-temporary");
        s->execute("document.querySelector('[data-testid=chat-bar-exit-temporary]').focus(); return true;");
        keys(*s, "\uE007");
        EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=chat-bar-title]')?.textContent === 'New chat';", 5s));
    } else {
        s->execute("document.querySelector(arguments[0]).click(); return true;", {pill});
        ASSERT_TRUE(s->wait_for(sheet_open, 5s));
        shot(*s, "model-sheet");
        s->execute("document.querySelector('[data-testid=model-row][aria-selected=true]').dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); return true;");
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=model-sheet]');", 5s));
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=composer-model]').dataset.state;"), "loaded");
    }

    // The network screen: the download's requests as one host, the receipt.
    ASSERT_TRUE(go(*s, "#/network"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=net-history] [data-testid=net-host]')", 15s))
        << text(*s, "return document.querySelector('[data-testid=view-network]')?.innerText ?? 'no screen';");
    s->execute("document.querySelector('[data-testid=net-receipt]').open = true; return true;");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=receipt-line]')", 15s))
        << text(*s, "return document.querySelector('[data-testid=view-network]')?.innerText ?? 'no screen';");
    EXPECT_TRUE(s->wait_for("return /huggingface\\.co/.test(document.querySelector('[data-testid=net-host]').dataset.host) &&"
                            " !!document.querySelector('[data-testid=net-download-group]')", 5s));
    EXPECT_FALSE(text(*s, "return document.querySelector('[data-testid=receipt-line]').textContent;").starts_with("0 "))
        << "today's receipt holds the download";
    shot(*s, "network");

    // Ctrl+K: the palette; "help" and Enter: the help sheet with the version.
    ctrl(*s, "k");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=cmdk-overlay]') &&"
                            " document.activeElement?.dataset.testid === 'palette-input'",
                            5s));
    shot(*s, "palette");
    keys(*s, lang == "en" ? "help" : "\u0627\u0644\u0645\u0633\u0627\u0639\u062F\u0629");
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[role=option]').length === 1", 5s))
        << text(*s, "return document.querySelector('#palette-list').innerText;");
    keys(*s, "\uE007");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=help-sheet]')", 5s));
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=help-version]').textContent === '0.1.0'", 10s))
        << text(*s, "return document.querySelector('[data-testid=help-version]').textContent;");
    shot(*s, "help");
    keys(*s, "\uE00C");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=help-sheet]')", 5s));

    auto ledger = run_tool("network list " + dir() + " " + shell_quote(R"({"range":"all","outcome":"allowed"})"));
    ASSERT_TRUE(ledger.json.is_array()) << ledger.text;
    EXPECT_GE(ledger.json.size(), 1u) << "the file request of the download";
}

TEST_F(FirstRun, FromAFreshFolderToHelloByKeyboardInEnglish) {
    walk();
}

TEST_F(FirstRun, FromAFreshFolderToHelloInArabic) {
    lang = "ar";
    by_keys = false;
    walk();
}

TEST_F(FirstRun, TermsAcceptedInAnOlderVersionAreAskedAgain) {
    by_keys = false;
    fs::create_directories(dir());
    auto older = run_tool("settings apply " + dir() + " " + shell_quote(R"({"termsAccepted":"1.0.0","onboardingDone":true})"));
    ASSERT_EQ(older.status, 0) << older.text;
    auto s = open(true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=terms-gate]') && !document.querySelector('[data-testid=terms-checking]')", 30s));
    EXPECT_EQ(text(*s, "return document.querySelector('#terms-gate-title').textContent;"), "The terms have changed");
    EXPECT_EQ(s->execute("return !!document.querySelector('[data-testid=onboarding]');"), json(false));
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'terms-accept'", 5s)) << text(*s, "const a = document.activeElement; return [a?.tagName, a?.id, a?.className, a?.dataset?.testid].join('|');");
    shot(*s, "terms-changed");
    ASSERT_TRUE(activate(*s, "[data-testid=terms-accept]"));
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=terms-gate]')", 15s));
    EXPECT_EQ(run_tool("settings view " + dir()).json["termsAccepted"], "1.1.0");
}

TEST_F(FirstRun, AfterAKillTheNextStartOffersTheCrashNoteOnce) {
    by_keys = false;
    {
        auto s = open(false);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=composer]') && !document.querySelector('[inert]')", 30s));
        ASSERT_TRUE(signal_process(s->app_pid(), SIGKILL));
    }
    {
        auto s = open(true);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=crash-note-dialog]')", 30s))
            << text(*s, "return document.body.innerText;");
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=crash-note-body]').textContent;"),
                  "Version 0.1.0. Linux. The last run did not end cleanly.");
        ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'crash-note-dont-send'", 5s));
        EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=crash-note-send]').disabled &&"
                                " document.querySelector('[data-testid=crash-note-preview]').textContent.includes('0.1.0')",
                                15s))
            << "the exact report is previewed";
        shot(*s, "crash-note");
        const std::string report = text(*s, "return document.querySelector('[data-testid=crash-note-preview]').textContent;");
        ASSERT_TRUE(activate(*s, "[data-testid=crash-note-dont-send]"));
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=crash-note-dialog]')", 10s));
        EXPECT_EQ(call_bridge(*s, "crash_note_state"), json({{"ok", nullptr}})) << "answered for that run";

        // The facts of a report, from the privacy settings: every field listed
        // is a line of the report just previewed (the log only when kept).
        ASSERT_TRUE(go(*s, "#/settings/privacy"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=crash-report-facts-link]')", 10s));
        // Focused first, so that closing can be seen to hand the focus back.
        s->execute("document.querySelector('[data-testid=crash-report-facts-link]').focus(); return true;");
        ASSERT_TRUE(activate(*s, "[data-testid=crash-report-facts-link]"));
        ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'crash-report-facts-close'", 5s));
        EXPECT_EQ(text(*s, "return document.querySelector('#crash-report-facts-title').textContent;"), "What a crash report contains");
        EXPECT_EQ(text(*s, "return document.querySelector('[data-fact=version]').textContent;"),
                  "Version and build: the Tolvar version and the build number that was running");
        EXPECT_EQ(s->execute("const list = document.querySelector('[data-testid=crash-report-facts-fields]');"
                             "const lines = arguments[0].split('\\n');"
                             "return { fields: list.children.length, markup: list.querySelectorAll(':not(li):not(strong)').length,"
                             " missing: [...list.children].filter((li) => li.dataset.fact !== 'log')"
                             ".flatMap((li) => li.dataset.lines.split('\\n')).filter((l) => !lines.some((r) => r.startsWith(l))) };",
                             {report}),
                  json({{"fields", 9}, {"markup", 0}, {"missing", json::array()}}))
            << report;
        shot(*s, "crash-facts");
        // Escape goes to the focused dialog, so it waits until the dialog holds the focus.
        ASSERT_TRUE(s->wait_for("return !!document.activeElement?.closest('[data-testid=crash-report-facts-dialog]')", 10s));
        keys(*s, "\uE00C");
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=crash-report-facts-dialog]') &&"
                                " document.activeElement?.dataset.testid === 'crash-report-facts-link'", 10s));
        // The page read again: the note is not offered again.
        s->execute("location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=composer]') && !document.querySelector('[data-testid=terms-checking]')", 30s));
        EXPECT_FALSE(s->wait_for("return !!document.querySelector('[data-testid=crash-note-dialog]')", 2s));
    }
}

}  // namespace
}  // namespace tolvar::testing
