// The model the window recommends, in the real app with the fake hub and the
// engine program: the first model's warm-up measures this device slow, so
// the larger balanced pick now reads "Slow on this device". From then on
// the first run's model step, the empty Library and Discover recommend the
// same lighter model, and none recommends the slow one. The measuring is
// the engine's own speed test, answered by a scripted reply that pauses
// until the test lets it go. One app start; the places are walked in
// English and in Arabic, each state leaving a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/fake_hub.h"
#include "support/hub_fixtures.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::recommended_walk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kRepoCommit = "0123456789abcdef0123456789abcdef01234567";

std::string entry_json(const std::string& id, const std::string& name, const std::string& repo, const std::string& file, std::size_t size,
                       bool checked = true) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","family":"Tiny","quant":"Q4_K_M","repo":")" + repo + R"(","filename":")" + file +
           R"(","size_bytes":)" + std::to_string(size) + R"(,"provider":"Tester","licence":"MIT","licence_url":"https://licence.example",)"
           R"("ctx_train":2048,"capabilities":{"vision":false,"tools":false,"reasoning":false},)"
           R"("shape":{"layers":2,"embd":64,"heads":4,"kv_heads":4,"key_dim":16,"value_dim":16,"vocab":300},"note":"tiny","hub_verified":)" + (checked ? "true" : "false") + "}";
}

// The ids of the catalogue cards inside `within`, in order.
std::vector<std::string> cards(WebDriverSession& s, const std::string& within) {
    auto v = s.execute("return [...document.querySelectorAll(arguments[0] + ' [data-testid=catalogue-row]')].map((e) => e.dataset.model);",
                       {within});
    std::vector<std::string> out;
    if (v && v->is_array())
        for (const auto& id : *v) out.push_back(id.get<std::string>());
    return out;
}

// The figures with a unit ("475 KB", "20 GB") inside `within` that are not
// held in a left-to-right isolate: in right-to-left text such a figure is
// drawn unit first. Answers their count, or -1 when no figure is drawn.
int figures_loose(WebDriverSession& s, const std::string& within) {
    auto v = s.execute(R"(const text = document.querySelector(arguments[0])?.innerText ?? '';
        const all = [...text.matchAll(/(\u2066)?\d+(?:\.\d+)? (?:KB|MB|GB|tok\/s)(\u2069)?/g)];
        return all.length ? all.filter((m) => !m[1] || !m[2]).length : -1;)",
                       {within});
    return v && v->is_number_integer() ? v->get<int>() : -2;
}

// A state also at the smallest and the widest window people use.
void shots_at_sizes(WebDriverSession& s, const std::string& name) {
    for (const auto& [w, h] : {std::pair{1120, 720}, std::pair{1920, 1080}}) {
        s.command("POST", "/window/rect", {{"width", w}, {"height", h}});
        std::this_thread::sleep_for(400ms);
        shot(s, name + "-" + std::to_string(w) + "x" + std::to_string(h));
    }
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    std::this_thread::sleep_for(200ms);
}

class RecommendedModel : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        bytes = read_file(tiny_chat_model());
        const std::string repo = R"({"id":"tester/tiny-GGUF","sha":")" + std::string(kRepoCommit) +
                                 R"(","gated":false,"pipeline_tag":"text-generation","tags":["gguf"],"cardData":{"license":"mit"},)"
                                 R"("gguf":{"architecture":"llama","context_length":2048,"chat_template":"{{ messages }}"},"siblings":[{"rfilename":"tiny-Q4_K_M.gguf","lfs":{"sha256":")" +
                                 sha256_hex(bytes) + R"(","size":)" + std::to_string(bytes.size()) + "}}]}";
        FakeHub& hub = shared_fake_hub();
        hub.set_untrusted_hosts({});
        hub.set_handler([this, repo](const HubRequest& r) {
            if (r.target.starts_with("/api/models/tester/tiny-GGUF")) return json_reply(repo);
            if (r.target.find("/resolve/") != std::string::npos && r.target.ends_with("/tiny-Q4_K_M.gguf")) return file_reply(r, bytes);
            return json_reply("{}", 404);
        });
        hub.clear_requests();
        // The lighter pick is the file served; the balanced one is a thousand
        // times its size, so one measured speed reads well for the first and
        // slow for the second. A third, smaller still, was never checked on
        // the hub: it is never recommended.
        write_file(folder.path() / "catalogue.json",
                   R"({"schema":1,"models":[)" + entry_json("tiny-light", "Tiny Light", "tester/tiny-GGUF", "tiny-Q4_K_M.gguf", bytes.size()) + "," +
                       entry_json("tiny-heavy", "Tiny Heavy", "tester/tiny-heavy-GGUF", "tiny-heavy-Q4_K_M.gguf", bytes.size() * 1000) + "," +
                       entry_json("tiny-unchecked", "Tiny Unchecked", "tester/tiny-unchecked-GGUF", "tiny-unchecked-Q4_K_M.gguf", bytes.size() / 2, false) +
                       "]}");
        // The warm-up's speed test writes 23 pieces, waits for the test, and
        // writes the 24th: a rate the test sets by when it lets go. Then the
        // warm-up's own request.
        write_file(script(), std::string(69, 'w') + "\n---hold " + release().string() + "---\nend\n---reply---\nReady.\n---reply---\nReady.\n");
    }

    fs::path script() const { return folder.path() / "script.txt"; }
    fs::path release() const { return folder.path() / "release"; }
    fs::path request(int n) const {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.json", n);
        return folder.path() / "script.txt.requests" / name;
    }

    std::unique_ptr<WebDriverSession> open() {
        auto o = options_with_data_home(home.path(), true);
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_TEST_CATALOGUE"] = (folder.path() / "catalogue.json").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = script().string();
        auto s = std::make_unique<WebDriverSession>(o);
        if (!s->ok()) {
            ADD_FAILURE() << s->error();
            return nullptr;
        }
        s->command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
        return s;
    }

    // The first run's model step, with both picks drawn and their speed labels read.
    static bool to_model_step(WebDriverSession& s) {
        if (!s.wait_for("return document.querySelector('[data-testid=onboarding]')?.dataset.step === 'language'", 30s)) return false;
        if (!click(s, "[data-testid=onboarding-continue]")) return false;
        return s.wait_for("return !!document.querySelector('[data-testid=onboarding-tier-lighter]') &&"
                          " !!document.querySelector('[data-testid=onboarding-tier-balanced]') &&"
                          " !!document.querySelector('[data-testid=onboarding-models] input:checked')", 20s);
    }

    TempDir home;
    TempDir folder;
    std::string bytes;
};

TEST_F(RecommendedModel, APickSlowOnThisDeviceIsNeverRecommendedAndEveryPlaceNamesTheSameOne) {
    auto session = open();
    ASSERT_TRUE(session);
    auto& s = *session;

    // Before anything is measured the balanced pick is the recommended one.
    ASSERT_TRUE(to_model_step(s)) << script_text(s, "return document.querySelector('[data-testid=onboarding]')?.innerText ?? '';");
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=onboarding-tier-balanced] .badge')", 10s));
    shot(s, "recommended-first-run-unmeasured-en");

    // The lighter one downloaded and started: its warm-up measures the speed.
    ASSERT_TRUE(click(s, "[data-testid=onboarding-tier-lighter] input"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=onboarding-tier-lighter] input:checked')", 5s));
    ASSERT_TRUE(click(s, "[data-testid=onboarding-start]"));
    for (int i = 0; i < 600 && !fs::exists(request(1)); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(request(1))) << script_text(s, "return document.body.innerText;");
    std::this_thread::sleep_for(700ms);
    write_file(release(), "go");
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-no-model]') && !!document.querySelector('[data-testid=composer]')", 60s))
        << script_text(s, "return document.body.innerText;");
    json heavy;
    for (int i = 0; i < 100; ++i) {
        heavy = call_bridge(s, "model_speed_label", {{"modelId", "tiny-heavy"}});
        if (heavy["ok"].value("measured", false)) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(heavy["ok"].value("label", ""), "slow") << heavy;
    const json light = call_bridge(s, "model_speed_label", {{"modelId", "tiny-light"}});
    ASSERT_EQ(light["ok"].value("label", ""), "runs_well") << light;

    // The model tried is removed again, so the Library is empty and offers picks.
    ASSERT_TRUE(go(s, "#/models"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=library-row][data-model=tiny-light]')", 20s));
    const std::string row = "[data-testid=library-row][data-model=tiny-light]";
    if (s.wait_for("return !!document.querySelector('" + row + " [data-testid=library-state]')", 2s)) {
        ASSERT_TRUE(click(s, row + " [data-testid=library-use]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('" + row + " [data-testid=library-state]')", 15s));
    }
    ASSERT_TRUE(click(s, row + " [data-testid=library-more]"));
    ASSERT_TRUE(s.wait_for("const d = document.querySelector('[data-testid=menu-delete]'); return !!d && !d.disabled", 5s));
    ASSERT_TRUE(click(s, "[data-testid=menu-delete]"));
    ASSERT_TRUE(click(s, "[data-testid=delete-yes]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=library-empty]')", 15s));

    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        // The first run again, as after an erase: the step recommends the lighter pick and chooses it.
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}, {"onboardingDone", false}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && document.documentElement.lang === '" + lang + "'", 30s));
        ASSERT_TRUE(to_model_step(s)) << script_text(s, "return document.querySelector('[data-testid=onboarding]')?.innerText ?? '';");
        const std::string slow_line = lang == "en" ? "Answers will be slow on this computer." : "ستكون الإجابات بطيئة على هذا الحاسوب.";
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=onboarding-tier-lighter] .badge') &&"
                               " !document.querySelector('[data-testid=onboarding-tier-balanced] .badge') &&"
                               " !!document.querySelector('[data-testid=onboarding-tier-lighter] input:checked') &&"
                               " document.querySelector('[data-testid=onboarding-tier-balanced]').textContent.includes(" + json(slow_line).dump() + ")",
                               10s))
            << script_text(s, "return document.querySelector('[data-testid=onboarding-models]').innerText;");
        shot(s, "recommended-first-run-" + lang);
        shots_at_sizes(s, "recommended-first-run-" + lang);
        ASSERT_TRUE(s.wait_for("const b = document.querySelector('[data-testid=onboarding-skip]'); if (!b || b.disabled) return false; b.click(); return true;", 15s))
            << script_text(s, "return document.querySelector('[data-testid=onboarding]')?.innerText ?? 'no onboarding';");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=onboarding]')", 15s));

        // The empty Library: the same pick first and tagged; the slow one says so, untagged.
        ASSERT_TRUE(go(s, "#/models"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=library-empty] [data-testid=catalogue-row]').length === 2 &&"
                               " !!document.querySelector('[data-testid=library-empty] [data-model=tiny-heavy] [data-testid=speed-label][data-fit=tight]')", 20s))
            << script_text(s, "return document.querySelector('[data-testid=view-models]')?.innerText ?? '';");
        EXPECT_EQ(cards(s, "[data-testid=library-empty]"), (std::vector<std::string>{"tiny-light", "tiny-heavy"}));
        EXPECT_TRUE(script_truth(s, "return !!document.querySelector('[data-testid=library-empty] [data-model=tiny-light] [data-testid=recommended-tag]') &&"
                                    " !document.querySelector('[data-testid=library-empty] [data-model=tiny-heavy] [data-testid=recommended-tag]');"))
            << script_text(s, "return document.querySelector('[data-testid=library-empty]').innerText;");
        // The tag is as wide as its words, not the card; in Arabic every figure
        // is isolated so it reads number first; no stray tatweel.
        EXPECT_TRUE(script_truth(s, "const row = document.querySelector('[data-testid=library-empty] [data-model=tiny-light]');"
                                    " return row.querySelector('[data-testid=recommended-tag]').getBoundingClientRect().width < row.getBoundingClientRect().width / 2;"));
        if (lang == "ar") {
            EXPECT_EQ(figures_loose(s, "[data-testid=view-models]"), 0);
        }
        EXPECT_TRUE(script_truth(s, "return !/\\u0640(?=\\S)|\\u0640 \\u0647/.test(document.querySelector('[data-testid=view-models]').innerText);"))
            << script_text(s, "return document.querySelector('[data-testid=view-models]').innerText;");
        shot(s, "recommended-library-" + lang);
        shots_at_sizes(s, "recommended-library-" + lang);

        // Discover: the recommended group holds the same pick and not the slow
        // one, which no card tags as recommended.
        ASSERT_TRUE(click(s, "[data-testid=models-tab-discover]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=discover-recommended] [data-testid=catalogue-row]') &&"
                               " !!document.querySelector('[data-testid=catalogue-row][data-model=tiny-heavy] [data-testid=speed-label][data-fit=tight]')", 20s))
            << script_text(s, "return document.querySelector('[data-testid=view-models]')?.innerText ?? '';");
        EXPECT_EQ(cards(s, "[data-testid=discover-recommended]"), std::vector<std::string>{"tiny-light"});
        EXPECT_TRUE(script_truth(s, "return !document.querySelector('[data-model=tiny-heavy] [data-testid=recommended-tag]');"))
            << script_text(s, "return document.querySelector('[data-testid=view-models]').innerText;");
        // Both models are measured here, so nothing says none was tested, and
        // no "All models" heading stands over the groups alone; the hub search
        // sits on the search field's row.
        const std::string untested = lang == "en" ? "No model has been tested" : "لم يُختبر أي نموذج";
        const std::string all = lang == "en" ? "All models" : "كل النماذج";
        EXPECT_TRUE(script_truth(s, "const tab = document.querySelector('[data-testid=discover-tab]');"
                                    " return !tab.textContent.includes(" + json(untested).dump() + ") &&"
                                    " ![...tab.querySelectorAll('h3')].some((h) => h.textContent === " + json(all).dump() + ");"))
            << script_text(s, "return document.querySelector('[data-testid=discover-tab]').innerText;");
        EXPECT_TRUE(script_truth(s, "const a = document.querySelector('[data-testid=hub-search-open]').getBoundingClientRect(),"
                                    " b = document.querySelector('[data-testid=discover-search]').getBoundingClientRect();"
                                    " return a.top < b.bottom && b.top < a.bottom;"));
        if (lang == "ar") {
            EXPECT_EQ(figures_loose(s, "[data-testid=discover-tab]"), 0);
            // The catalogue's English notes are set as English, left to right.
            EXPECT_TRUE(script_truth(s, "const n = [...document.querySelectorAll('[data-testid=discover-tab] .row-summary')];"
                                        " return n.length > 0 && n.every((e) => getComputedStyle(e).direction === 'ltr' && e.lang === 'en');"));
        }
        shot(s, "recommended-discover-" + lang);
        shots_at_sizes(s, "recommended-discover-" + lang);
    }
}

}  // namespace
}  // namespace tolvar::testing::recommended_walk
