// The Models screen in the real window, against the fake hub and the engine
// program: the empty library, Discover with its details sheet, the Search
// category taking knowledge search back to the word embedding, the
// memory-search and passage-order models downloaded from their sections and
// removed, a licence asked before a non-commercial download and the card's
// sign that it started and where to follow it, a throttled
// download paused, resumed, done (its desktop notice seen by a stand-in
// notification service) and cleared, Load and Unload, the speed test, rename
// and the original name, an import through the file dialog, the loaded model
// kept from deletion and the default one deleted, a load that fails on a cut
// file and its details, that model then listed as unusable and deleted, and
// the hub search: a typed repository opens with no search request, words
// wait for the consent. The English walk goes by keys
// where a person at the keyboard would: tabs, licence, pause and resume, the
// row menu and rename, the hub search to a hit's Open. Discover's pictures
// section says this build offers no picture model, and a download whose
// repository the hub does not have says so.
// One app start per language; each state leaves a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "support/fake_hub.h"
#include "support/hub_fixtures.h"
#include "support/notice_daemon.h"
#include "support/prerequisite.h"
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

constexpr const char* kModelsCommit = "0123456789abcdef0123456789abcdef01234567";

std::string models_repo_json(const std::string& repo, const std::string& file, const std::string& sha, std::size_t size, const char* licence) {
    return R"({"id":")" + repo + R"(","sha":")" + kModelsCommit + R"(","gated":false,"pipeline_tag":"text-generation","tags":["gguf"],"cardData":{"license":")" +
           licence + R"("},"gguf":{"architecture":"llama","context_length":2048,"chat_template":"{{ messages }}"},"siblings":[{"rfilename":")" + file +
           R"(","lfs":{"sha256":")" + sha + R"(","size":)" + std::to_string(size) + "}}]}";
}

std::string models_entry_json(const std::string& id, const std::string& name, const std::string& repo, const std::string& file, std::size_t size,
                       const char* licence, bool non_commercial, bool hub_verified = true) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","family":"Tiny","quant":"Q4_K_M","repo":")" + repo + R"(","filename":")" + file +
           R"(","size_bytes":)" + std::to_string(size) + R"(,"provider":"Tester","licence":")" + licence +
           R"(","licence_url":"https://licence.example","non_commercial":)" + (non_commercial ? "true" : "false") +
           R"(,"ctx_train":2048,"capabilities":{"vision":false,"tools":false,"reasoning":false},)"
           R"("shape":{"layers":2,"embd":64,"heads":4,"kv_heads":4,"key_dim":16,"value_dim":16,"vocab":300},"note":"tiny","hub_verified":)" + (hub_verified ? "true" : "false") + "}";
}

class ModelsScreen : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        bytes = read_file(tiny_chat_model());
        static const fs::path embed_model = make_tiny_model("tiny-embed.gguf", {"--kind", "embed"});
        static const fs::path rerank_model = make_tiny_model("tiny-rerank.gguf", {"--kind", "rerank"});
        embed_file = embed_model;
        const std::string embed = read_file(embed_model);
        const std::string rerank = read_file(rerank_model);
        const std::string sha = sha256_hex(bytes);
        // Each repository's answer, and the bytes served for each file name.
        std::map<std::string, std::string> repos{
            {"tester/tiny-nc-GGUF", models_repo_json("tester/tiny-nc-GGUF", "tiny-nc-Q4_K_M.gguf", sha, bytes.size(), "apache-2.0")},
            {"tester/tiny-GGUF", models_repo_json("tester/tiny-GGUF", "tiny-Q4_K_M.gguf", sha, bytes.size(), "mit")},
            {"other/Tiny-1B-GGUF", models_repo_json("other/Tiny-1B-GGUF", "Tiny-1B-Q4_K_M.gguf", sha, bytes.size(), "mit")},
            {"tester/tiny-embed-GGUF", models_repo_json("tester/tiny-embed-GGUF", "tiny-embed-Q8_0.gguf", sha256_hex(embed), embed.size(), "apache-2.0")},
            {"tester/tiny-rerank-GGUF", models_repo_json("tester/tiny-rerank-GGUF", "tiny-rerank-Q8_0.gguf", sha256_hex(rerank), rerank.size(), "mit")},
        };
        std::map<std::string, std::string> files{{"tiny-embed-Q8_0.gguf", embed}, {"tiny-rerank-Q8_0.gguf", rerank}};
        FakeHub& hub = shared_fake_hub();
        hub.set_untrusted_hosts({});
        const std::uint64_t throttle = std::max<std::uint64_t>(bytes.size() / 3, 64 << 10);
        hub.set_handler([this, repos, files, throttle](const HubRequest& r) {
            if (r.target.starts_with("/api/models?")) return json_reply(R"([{"id":"tester/tiny-GGUF"},{"id":"other/Tiny-1B-GGUF"}])");
            for (const auto& [repo, answer] : repos)
                if (r.target.starts_with("/api/models/" + repo)) return json_reply(answer);
            if (r.target.find("/resolve/") != std::string::npos) {
                for (const auto& [name, content] : files)
                    if (r.target.find("/" + name) != std::string::npos) return file_reply(r, content);
                // The chat models come slowly enough to be paused.
                auto reply = file_reply(r, bytes);
                reply.throttle_bytes_per_s = throttle;
                return reply;
            }
            return json_reply("{}", 404);
        });
        hub.clear_requests();
        write_file(folder / "catalogue.json",
                   R"({"schema":1,"models":[)" +
                       models_entry_json("tiny-nc", "Tiny Notes", "tester/tiny-nc-GGUF", "tiny-nc-Q4_K_M.gguf", bytes.size(), "Apache-2.0", true) + "," +
                       models_entry_json("tiny-dl", "Tiny Chat", "tester/tiny-GGUF", "tiny-Q4_K_M.gguf", bytes.size(), "MIT", false) + "," +
                       models_entry_json("tiny-gone", "Tiny Gone", "tester/tiny-gone-GGUF", "tiny-gone-Q4_K_M.gguf", bytes.size(), "MIT", false, false) +
                       R"(],"embedding_models":[)" +
                       models_entry_json("nomic-embed-text-v1.5", "Nomic Embed Text v1.5", "tester/tiny-embed-GGUF", "tiny-embed-Q8_0.gguf",
                                         embed.size(), "Apache-2.0", false) +
                       R"(],"reranker_models":[)" +
                       models_entry_json("bge-reranker-v2-m3", "Tiny Passage Order", "tester/tiny-rerank-GGUF", "tiny-rerank-Q8_0.gguf",
                                         rerank.size(), "MIT", false) + "]}");
        fs::copy_file(tiny_chat_model(), picks.path() / "tiny-import-q4_k_m.gguf", fs::copy_options::overwrite_existing);
    }

    std::unique_ptr<WebDriverSession> open() {
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_TEST_CATALOGUE"] = (folder / "catalogue.json").string();
        o.env["TOLVAR_TEST_PICK"] = (picks.path() / "tiny-import-q4_k_m.gguf").string();
        auto s = std::make_unique<WebDriverSession>(o);
        if (!s->ok()) {
            ADD_FAILURE() << s->error();
            return nullptr;
        }
        s->command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
        if (!s->wait_for("return !!document.querySelector('[data-testid=shell]') && !document.querySelector('[data-testid=terms-gate]')", 30s)) {
            ADD_FAILURE() << "no shell";
            return nullptr;
        }
        return s;
    }

    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    void shot(WebDriverSession& s, const std::string& name) {
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / ("models-" + name + "-" + lang + ".png"))) << name;
    }

    // Presses each key of `keys` (characters or WebDriver key codes) in turn;
    // `held` (a modifier) stays down throughout.
    static void press(WebDriverSession& s, const std::string& keys, const std::string& held = "") {
        json actions = json::array();
        if (!held.empty()) actions.push_back({{"type", "keyDown"}, {"value", held}});
        for (std::size_t at = 0; at < keys.size();) {
            const auto lead = static_cast<unsigned char>(keys[at]);
            const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string k = keys.substr(at, n);
            actions.push_back({{"type", "keyDown"}, {"value", k}});
            actions.push_back({{"type", "keyUp"}, {"value", k}});
            at += n;
        }
        if (!held.empty()) actions.push_back({{"type", "keyUp"}, {"value", held}});
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", actions}}})}});
    }

    // Tab (Shift+Tab when `back`) until the focus is on `selector`, and shows.
    static bool tab_to(WebDriverSession& s, const std::string& selector, bool back = false, int most = 60) {
        const std::string script = "return !!document.activeElement?.matches(arguments[0]);";
        for (int i = 0; i < most; ++i) {
            auto v = s.execute(script, {selector});
            if (v && v->is_boolean() && v->get<bool>()) return focus_shown(s, selector);
            press(s, "\uE004", back ? "\uE008" : "");
        }
        return false;
    }

    // The focus is on `selector` and drawn as keyboard focus.
    static bool focus_shown(WebDriverSession& s, const std::string& selector) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        do {
            auto v = s.execute("const e = document.activeElement; return !!e?.matches(arguments[0]) && e.matches(':focus-visible');", {selector});
            if (v && v->is_boolean() && v->get<bool>()) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // The app's copy of a model file, when there is one.
    std::optional<fs::path> model_file(const std::string& id) const {
        for (const auto& entry : fs::recursive_directory_iterator(home.path()))
            if (entry.is_regular_file() && entry.path().filename() == id + ".gguf") return entry.path();
        return std::nullopt;
    }

    // The end of every engine log the app wrote, for a failed load's message.
    std::string engine_logs() const {
        std::string out;
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (!entry.is_regular_file() || entry.path().filename() != "engine.log") continue;
            const std::string log = read_file(entry.path());
            out += "\n" + entry.path().string() + ":\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        return out;
    }

    std::size_t search_requests() {
        std::size_t n = 0;
        for (const auto& r : shared_fake_hub().requests()) n += r.target.starts_with("/api/models?");
        return n;
    }

    void walk();

    TempDir home;
    TempDir folder;
    TempDir picks;
    fs::path embed_file;
    std::string bytes;
    std::string lang = "en";
};

void ModelsScreen::walk() {
    NoticeDaemon notices(folder / "notices.log");
    auto s = open();
    ASSERT_TRUE(s);
    // Knowledge search set to a memory-search model that is not installed:
    // the screen's first status read turns it back to the word embedding.
    ASSERT_TRUE(call_bridge(*s, "knowledge_set_embedding", {{"modelId", "nomic-embed-text-v1.5"}}).contains("ok"));
    EXPECT_EQ(call_bridge(*s, "knowledge_embedding_status")["ok"].value("activeModelId", std::string()), "nomic-embed-text-v1.5");
    if (lang != "en") {
        ASSERT_TRUE(call_bridge(*s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        s->execute("location.hash = '#/models'; location.reload(); return true;");
        ASSERT_TRUE(s->wait_for("return document.documentElement.lang === '" + lang + "' && !!document.querySelector('[data-testid=view-models]')", 30s));
    } else {
        ASSERT_TRUE(go(*s, "#/models"));
    }
    const bool en = lang == "en";

    // The empty library.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=library-empty]')", 20s));
    EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=models-facts]')", 10s));
    shot(*s, "empty-library");
    // The file kind reads ".gguf" on either page: held left to right apart
    // from the sentence, so its full stop is drawn before its letters. (The
    // boxes of single letters in the drawn line do not show this: a line
    // drawn "gguf." gave them in the right order.)
    EXPECT_EQ(script_text(*s, std::string("const en = ") + (en ? "true" : "false") + ";"
                              " const text = document.querySelector('[data-testid=library-empty-state] p')?.textContent ?? '';"
                              " const at = text.indexOf('.gguf'); if (at < 0) return 'no .gguf in the empty text';"
                              " return !en && !(text[at - 1] === '\\u2066' && text[at + 5] === '\\u2069') ? 'not held apart' : 'ok';"),
              "ok");

    const auto key = [&](const std::string& k) { press(*s, k); };
    const auto focused = [&](const std::string& testid) {
        return s->wait_for("return document.activeElement?.dataset.testid === '" + testid + "'", 5s);
    };
    const std::string enter = "\uE007";

    const auto selected = [&](const char* tab) {
        return s->wait_for(std::string("return document.activeElement?.dataset.testid === 'models-tab-") + tab +
                           "' && document.activeElement.getAttribute('aria-selected') === 'true'", 5s);
    };

    // The tabs by keys: arrows move and wrap, Home and End reach the ends.
    if (en) {
        s->execute("document.querySelector('[data-testid=models-tab-library]').focus(); return true;");
        key("\uE014");  // ArrowRight
        EXPECT_TRUE(selected("discover"));
        key("\uE010");  // End
        EXPECT_TRUE(selected("downloads"));
        key("\uE014");
        EXPECT_TRUE(selected("library")) << "ArrowRight wraps";
        key("\uE011");  // Home
        EXPECT_TRUE(selected("library"));
    }
    // The tab shown is marked to the eye, not only to a screen reader.
    EXPECT_TRUE(s->wait_for("const bg = (id) => getComputedStyle(document.querySelector(`[data-testid=models-tab-${id}]`)).backgroundColor;"
                            " return document.querySelector('[data-testid=models-tab-library]').getAttribute('aria-selected') === 'true'"
                            " && bg('library') !== bg('discover')", 5s));
    shot(*s, "tabs");

    // Discover and the details sheet.
    ASSERT_TRUE(click(*s, "[data-testid=models-tab-discover]"));
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=catalogue-row]').length >= 2", 20s));
    // This build pins no picture model, and the pictures section says so and why.
    const std::string no_pictures = en ? "No picture model yet. This build lists none to download, so no pictures can be made here."
                                       : "لا يوجد نموذج صور بعد. هذا الإصدار لا يعرض أي نموذج للتنزيل، لذلك لا يمكن صنع صور هنا.";
    EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=picture-section] [data-testid=pictures-none]')?.textContent === '" +
                            no_pictures + "'", 10s))
        << text(*s, "return document.querySelector('[data-testid=picture-section]')?.innerText ?? 'no section';");
    // A row not checked against the hub is marked so and shows no size, as
    // its size was never measured; a checked one shows its own.
    const std::string card = "[data-testid=catalogue-row][data-model=";
    const std::string checked_label = text(*s, "return document.querySelector('" + card + "tiny-dl] [data-testid=catalogue-action]')?.getAttribute('aria-label') ?? '';");
    const auto comma = checked_label.rfind(", ");
    ASSERT_NE(comma, std::string::npos) << checked_label;
    const std::string size = checked_label.substr(comma + 2);
    EXPECT_NE(text(*s, "return document.querySelector('" + card + "tiny-dl] .row-hint').textContent;").find(size), std::string::npos);
    EXPECT_TRUE(s->wait_for("return !!document.querySelector('" + card + "tiny-gone] [data-testid=catalogue-unchecked]')", 5s));
    EXPECT_EQ(text(*s, "return document.querySelector('" + card + "tiny-gone] .row-hint').textContent;").find(size), std::string::npos);
    const std::string unchecked_label = text(*s, "return document.querySelector('" + card + "tiny-gone] [data-testid=catalogue-action]')?.getAttribute('aria-label') ?? '';");
    EXPECT_TRUE(unchecked_label.ends_with("Tiny Gone")) << unchecked_label;
    s->execute("document.querySelector('[data-testid=picture-section]')?.scrollIntoView(); return true;");
    shot(*s, "pictures");
    ASSERT_TRUE(click(*s, "[data-testid=catalogue-row][data-model=tiny-nc] [data-testid=catalogue-name]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=catalogue-details-sheet]')", 5s));
    if (en) {
        EXPECT_TRUE(s->wait_for("return document.querySelector('#catalogue-sheet-title').textContent === 'Tiny Notes'", 5s));
    }
    shot(*s, "details-sheet");
    s->execute("document.querySelector('[data-testid=catalogue-details-sheet]').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=catalogue-details-sheet]')", 5s));

    // The Search category: the memory-search section, and the embedding
    // switched to the word one since the model is not here.
    ASSERT_TRUE(click(*s, "[data-testid=category-search]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=memory-search-download]')", 10s))
        << text(*s, "return document.querySelector('.models-companion')?.parentElement?.innerText ?? 'no section';")
        << call_bridge(*s, "memory_search_model_status").dump();
    const auto active_embedding = [&] {
        const auto reply = call_bridge(*s, "knowledge_embedding_status");
        return reply.contains("ok") ? reply["ok"].value("activeModelId", std::string()) : std::string();
    };
    const auto embedding_becomes = [&](const std::string& id) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (active_embedding() != id && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return active_embedding();
    };
    EXPECT_EQ(embedding_becomes("fast"), "fast");
    shot(*s, "memory-search");

    // A download may ask for the consent first; Allow once answers it.
    const auto allowed_until = [&](const std::string& done) {
        if (!s->wait_for("return !!document.querySelector('[data-testid=consent-dialog]') || " + done, 20s)) return false;
        if (text(*s, "return document.querySelector('[data-testid=consent-dialog]') ? 'asked' : '';") == "asked" &&
            !click(*s, "[data-testid=consent-allow-once]"))
            return false;
        return s->wait_for("return " + done, 20s);
    };

    // The memory-search model from its section: installed, knowledge search
    // follows it; removed, its file goes and search is by words again.
    ASSERT_TRUE(click(*s, "[data-testid=memory-search-download]"));
    ASSERT_TRUE(allowed_until("!!document.querySelector('[data-testid=memory-search-remove]')"))
        << text(*s, "return document.querySelector('[data-testid=memory-search-section]')?.innerText ?? 'no section';")
        << call_bridge(*s, "downloads_list").dump();
    EXPECT_TRUE(model_file("nomic-embed-text-v1.5"));
    EXPECT_EQ(embedding_becomes("nomic-embed-text-v1.5"), "nomic-embed-text-v1.5");
    if (en) {
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=memory-search-mode]')?.textContent ?? '';"), "Nomic Embed Text v1.5");
    }
    shot(*s, "memory-search-installed");
    ASSERT_TRUE(click(*s, "[data-testid=memory-search-remove]"));
    ASSERT_TRUE(click(*s, "[data-testid=memory-search-remove-confirm]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=memory-search-download]')", 15s))
        << text(*s, "return document.querySelector('[data-testid=memory-search-section]')?.innerText ?? 'no section';");
    EXPECT_FALSE(model_file("nomic-embed-text-v1.5"));
    EXPECT_EQ(embedding_becomes("fast"), "fast");
    shot(*s, "memory-search-removed");

    // The passage-order model the same way.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=passage-order-download]')", 10s));
    ASSERT_TRUE(click(*s, "[data-testid=passage-order-download]"));
    ASSERT_TRUE(allowed_until("!!document.querySelector('[data-testid=passage-order-remove]')"))
        << text(*s, "return document.querySelector('[data-testid=passage-order-section]')?.innerText ?? 'no section';");
    EXPECT_TRUE(model_file("bge-reranker-v2-m3"));
    shot(*s, "passage-order-installed");
    ASSERT_TRUE(click(*s, "[data-testid=passage-order-remove]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=passage-order-download]')", 15s))
        << text(*s, "return document.querySelector('[data-testid=passage-order-section]')?.innerText ?? 'no section';");
    EXPECT_FALSE(model_file("bge-reranker-v2-m3"));
    shot(*s, "passage-order-removed");
    ASSERT_TRUE(click(*s, "[data-testid=category-all]"));
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=catalogue-row]').length >= 2", 10s));

    // A non-commercial model asks for its licence, then the consent.
    ASSERT_TRUE(click(*s, "[data-testid=catalogue-row][data-model=tiny-nc] [data-testid=catalogue-action]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=licence-sheet]')", 5s));
    shot(*s, "licence-sheet");
    // Accepted by keys: the sheet puts focus on its accept button.
    ASSERT_TRUE(focused("licence-accept"));
    key(enter);
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=consent-dialog]') ||"
                            " !!document.querySelector('[data-testid=download-strip]') || !!document.querySelector('.catalogue-row .row-error')", 15s));
    const std::string failed = text(*s, "return document.querySelector('.catalogue-row .row-error')?.textContent ?? '';");
    ASSERT_EQ(failed, "");
    if (text(*s, "return document.querySelector('[data-testid=consent-dialog]') ? 'asked' : '';") == "asked") {
        ASSERT_TRUE(click(*s, "[data-testid=consent-allow-once]"));
    }
    // The card says the download started and where to follow it, and offers no second one.
    const std::string nc_card = "[data-testid=catalogue-row][data-model=tiny-nc]";
    EXPECT_TRUE(s->wait_for("return !!document.querySelector('" + nc_card + " [data-testid=download-strip-follow]') &&"
                            " !document.querySelector('" + nc_card + " [data-testid=catalogue-action]')", 15s))
        << text(*s, "return document.querySelector('" + nc_card + "')?.innerText ?? 'no card';");
    EXPECT_EQ(text(*s, "return document.querySelector('" + nc_card + " [data-testid=download-strip-follow]')?.textContent ?? '';"),
              en ? "Follow it under Downloads" : "تابِعه في «التنزيلات»");

    // Paused, resumed, done, cleared; a notice when done, as asked while
    // paused. In English all by keys: End on the tabs reaches Downloads, Tab
    // the row's controls, and the focus stays in the row as Pause turns into
    // Resume, Resume into Pause and, once the file is checked, into Open.
    const std::string row = "[data-testid=download-row][data-model=tiny-nc]";
    const auto row_state = [&](const char* state) {
        return s->wait_for("return document.querySelector('" + row + "')?.dataset.state === '" + state + "'", 30s);
    };
    if (en) {
        s->execute("document.querySelector('[data-testid=models-tab-discover]').focus(); return true;");
        key("\uE010");  // End
        ASSERT_TRUE(selected("downloads"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('" + row + " [data-testid=download-pause]')", 15s));
        ASSERT_TRUE(tab_to(*s, row + " [data-testid=download-pause]"));
        key(enter);
        ASSERT_TRUE(row_state("paused"));
        EXPECT_TRUE(focus_shown(*s, row + " [data-testid=download-resume]"));
        // A paused download is still under way: the rail counts it.
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=nav-count-models]')?.textContent ?? '';"), "1");
        shot(*s, "download-paused");
        ASSERT_TRUE(tab_to(*s, row + " [data-testid=notify-switch]"));
        key(" ");
        ASSERT_TRUE(s->wait_for("return document.querySelector('" + row + " [data-testid=notify-switch]')?.getAttribute('aria-checked') === 'true'", 5s));
        ASSERT_TRUE(tab_to(*s, row + " [data-testid=download-resume]", true));
        key(enter);
        ASSERT_TRUE(row_state("done"));
        EXPECT_TRUE(focus_shown(*s, row + " [data-testid=download-open]"));
    } else {
        ASSERT_TRUE(click(*s, "[data-testid=models-tab-downloads]"));
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('" + row + " [data-testid=download-pause]')", 15s));
        ASSERT_TRUE(click(*s, row + " [data-testid=download-pause]"));
        ASSERT_TRUE(row_state("paused"));
        shot(*s, "download-paused");
        ASSERT_TRUE(click(*s, row + " [data-testid=notify-switch]"));
        ASSERT_TRUE(click(*s, row + " [data-testid=download-resume]"));
        ASSERT_TRUE(row_state("done"));
    }
    shot(*s, "download-done");
    // The desktop's notification service got the notice, once.
    const auto until_notice = std::chrono::steady_clock::now() + 10s;
    while (notices.notifies() == 0 && std::chrono::steady_clock::now() < until_notice) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notices.notifies(), 1u) << notices.log();
    // Its title, then its empty body.
    const std::string notice = en ? "\"Download finished: Tiny Notes\" \"\"" : "Tiny Notes";
    EXPECT_NE(notices.log().find(notice), std::string::npos) << notices.log();
    // The clearing is the same in every language; one walk waits for it.
    if (en) {
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=download-row]')", 15s)) << "a done row is cleared";
    }
    EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=nav-count-models]')", 5s)) << "a finished download is not counted";

    // A repository the hub does not have: the row says so in one sentence
    // at the first answer, and is cleared.
    ASSERT_TRUE(click(*s, "[data-testid=models-tab-discover]"));
    ASSERT_TRUE(click(*s, "[data-testid=catalogue-row][data-model=tiny-gone] [data-testid=catalogue-action]"));
    ASSERT_TRUE(click(*s, "[data-testid=models-tab-downloads]"));
    const std::string gone = "[data-testid=download-row][data-model=tiny-gone]";
    ASSERT_TRUE(allowed_until("document.querySelector('" + gone + "')?.dataset.state === 'failed'"));
    const std::string not_found = en ? "Hugging Face has no such repository or file any more, so nothing was downloaded."
                                     : "لم يعد لدى Hugging Face هذا المستودع أو الملف، لذا لم يُنزَّل شيء.";
    EXPECT_EQ(text(*s, "return document.querySelector('" + gone + " .row-error')?.textContent ?? '';"), not_found);
    shot(*s, "download-not-found");
    ASSERT_TRUE(click(*s, gone + " [data-testid=download-clear]"));
    ASSERT_TRUE(s->wait_for("return !document.querySelector('" + gone + "')", 5s));

    // Load, Loaded, Unload and the speed test.
    // The button's tooltip is what the button does, loaded or not.
    const std::string tip_is_label =
        "const b = document.querySelector('[data-testid=library-use]'); return !!b && b.title === b.textContent.trim()";
    ASSERT_TRUE(click(*s, "[data-testid=models-tab-library]"));
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=library-row]').length === 1 &&"
                            " document.querySelector('[data-testid=library-use]')?.disabled === false", 15s));
    EXPECT_TRUE(s->wait_for(tip_is_label, 5s)) << "Load";
    ASSERT_TRUE(click(*s, "[data-testid=library-use]"));
    // A load on a machine busy past its cores takes longer than on a person's; the engine's own deadline is 180 s.
    const std::string loaded = en ? "Loaded" : "محمّل";
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=library-state]')?.textContent === '" + loaded + "'", 120s))
        << text(*s, "return document.querySelector('[data-testid=load-failure-text]')?.textContent ?? '';") << engine_logs();
    EXPECT_TRUE(s->wait_for(tip_is_label, 5s)) << "Unload";
    shot(*s, "loaded");
    // The engine may already have let the model go; Unload otherwise.
    (void)click_if_shown(*s, "[data-testid=library-use][aria-label^='" + std::string(en ? "Unload" : "إلغاء") + "']");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=library-state]')", 15s));
    ASSERT_TRUE(click(*s, "[data-testid=library-more]"));
    ASSERT_TRUE(click(*s, "[data-testid=menu-test-speed]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=bench-line]')", 30s));
    shot(*s, "speed-test");
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=library-use]')?.disabled", 20s));

    // Rename by keys: the row menu opens on Enter, arrows reach Rename, the
    // typed name replaces the selected one and Enter saves it.
    s->execute("document.querySelector('[data-testid=library-more]').focus(); return true;");
    key(enter);
    ASSERT_TRUE(s->wait_for("return !!document.activeElement?.closest('[data-testid=library-menu]')", 5s));
    for (int i = 0; i < 6 && text(*s, "return document.activeElement?.dataset.testid ?? '';") != "menu-rename"; ++i)
        key("\uE015");  // ArrowDown
    ASSERT_TRUE(focused("menu-rename"));
    key(enter);
    ASSERT_TRUE(focused("rename-input"));
    for (char c : std::string("My notes")) key(std::string(1, c));
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=rename-input]')?.value === 'My notes'", 5s));
    key(enter);
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=library-name]')?.textContent === 'My notes'", 10s));
    if (en) {
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=rename-note]')?.textContent ?? '';"), "Name saved.");
    }
    shot(*s, "renamed");
    ASSERT_TRUE(click(*s, "[data-testid=library-more]"));
    ASSERT_TRUE(click(*s, "[data-testid=menu-original-name]"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=library-name]')?.textContent !== 'My notes'", 10s));
    if (en) {
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=rename-note]')?.textContent ?? '';"), "Original name back.");
    }

    // Import through the file dialog: in English from Discover's import
    // form, in Arabic from the Library, which offers Import with a model
    // already there as it did when it was empty. A search model picked first
    // is refused with its reason and never joins the chat models.
    const fs::path pick = picks.path() / "tiny-import-q4_k_m.gguf";
    auto import_pick = [&] {
        if (en) {
            ASSERT_TRUE(click(*s, "[data-testid=models-tab-discover]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=import-terms]')", 10s));
            // The tick stays for the session.
            if (text(*s, "return document.querySelector('[data-testid=import-terms]').checked ? 'ticked' : '';").empty()) {
                ASSERT_TRUE(click(*s, "[data-testid=import-terms]"));
            }
            ASSERT_TRUE(click(*s, "[data-testid=import-pick]"));
        } else {
            // Discover's agreement: its box on the first line of its words.
            ASSERT_TRUE(click(*s, "[data-testid=models-tab-discover]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=import-terms]')", 10s));
            s->execute("document.querySelector('[data-testid=import-terms]').scrollIntoView({block: 'center'}); return true;");
            EXPECT_EQ(script_text(*s, "const box = document.querySelector('[data-testid=import-terms]');"
                                      " const words = [...box.parentElement.childNodes].find((n) => n.nodeType === 3 && n.data.trim());"
                                      " const r = document.createRange(); r.selectNodeContents(words); const first = r.getClientRects()[0];"
                                      " const b = box.getBoundingClientRect(); const mid = b.top + b.height / 2;"
                                      " return mid > first.top && mid < first.bottom ? 'one line' : `box at ${Math.round(mid)}, words from ${Math.round(first.top)}`;"),
                      "one line");
            shot(*s, "import-terms");
            ASSERT_TRUE(click(*s, "[data-testid=models-tab-library]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=library-list] [data-testid=library-import]')", 10s));
            ASSERT_TRUE(click(*s, "[data-testid=library-import]"));
        }
    };
    fs::copy_file(embed_file, pick, fs::copy_options::overwrite_existing);
    import_pick();
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=models-notice]')?.dataset.tone === 'error'", 20s));
    EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=models-notice] span').textContent;"),
              en ? "That file is a search model: it finds text by meaning but cannot chat. Tolvar's own memory search model "
                   "is in Discover, under Search."
                 : "هذا الملف نموذج بحث: يجد النصوص حسب معناها لكنه لا يستطيع المحادثة. نموذج البحث في الذاكرة الخاص بـ Tolvar "
                   "موجود في «استكشاف» ضمن «بحث».");
    ASSERT_TRUE(click(*s, "[data-testid=models-tab-library]"));
    EXPECT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=library-row]').length === 1", 10s))
        << "only the downloaded chat model is listed";
    s->execute("document.querySelector('[data-testid=models-notice]')?.scrollIntoView({block: 'center'}); return true;");
    shot(*s, "import-search-model");
    fs::copy_file(tiny_chat_model(), pick, fs::copy_options::overwrite_existing);
    import_pick();
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=models-notice]')?.dataset.tone === 'info'", 20s));
    if (en) {
        // Named as its row and the model pill name it.
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=models-notice] span').textContent;"), "Tiny Chat is in your library.");
    }
    shot(*s, "imported");

    // The default one deleted names the model new chats use.
    ASSERT_TRUE(click(*s, "[data-testid=models-tab-library]"));
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=library-row]').length === 2", 10s));
    // The one downloaded model became the default by itself.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=library-row][data-model=tiny-nc] [data-testid=library-default]')", 10s));
    ASSERT_TRUE(click(*s, "[data-testid=library-row][data-model=tiny-nc] [data-testid=library-more]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=menu-delete]')", 5s));
    // The speed test left the model loaded: a loaded model cannot be deleted.
    const std::string state = text(*s, "return document.querySelector('[data-testid=library-row][data-model=tiny-nc] [data-testid=library-state]')?.textContent ?? '';");
    EXPECT_EQ(text(*s, "return String(document.querySelector('[data-testid=menu-delete]').disabled);"), state == loaded ? "true" : "false") << state;
    if (state == loaded) {
        shot(*s, "delete-refused");
        ASSERT_TRUE(click(*s, "[data-testid=library-row][data-model=tiny-nc] [data-testid=library-use]"));
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=library-state]')", 15s));
        ASSERT_TRUE(click(*s, "[data-testid=library-row][data-model=tiny-nc] [data-testid=library-more]"));
    }
    ASSERT_TRUE(click(*s, "[data-testid=menu-delete]"));
    ASSERT_TRUE(click(*s, "[data-testid=delete-yes]"));
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=library-row]').length === 1 &&"
                            " document.querySelector('[data-testid=models-notice]')?.dataset.tone === 'info'", 10s));
    if (en) {
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=models-notice] span').textContent;"), "Deleted Tiny Notes. New chats now use Tiny Chat.");
    }
    shot(*s, "deleted-default");

    // A model file cut short after the list was read fails to load: the row
    // names the model, says why and offers Retry.
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (entry.is_regular_file() && entry.path().extension() == ".gguf") fs::resize_file(entry.path(), entry.file_size() / 2);
    }
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=library-use]')?.disabled === false", 15s));
    // The new default may have been warmed up meanwhile; it goes first.
    if (click_if_shown(*s, "[data-testid=library-use][aria-label^='" + std::string(en ? "Unload" : "إلغاء") + "']")) {
        ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=library-state]') &&"
                                " document.querySelector('[data-testid=library-use]')?.disabled === false", 15s));
    }
    ASSERT_TRUE(click(*s, "[data-testid=library-use]"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=load-failure-text]') &&"
                            " document.querySelector('[data-testid=library-use]')?.disabled === false", 30s))
        << text(*s, "return document.querySelector('[data-testid=library-row]')?.innerText ?? '';");
    if (en) {
        EXPECT_TRUE(text(*s, "return document.querySelector('[data-testid=load-failure-text]').textContent;").starts_with("Could not load Tiny Chat. The model "));
        EXPECT_EQ(text(*s, "return document.querySelector('[data-testid=library-use]').getAttribute('aria-label');"), "Retry loading Tiny Chat");
    }
    shot(*s, "load-failed");

    // Read again, the cut model is in the library as present but unusable,
    // with why and what to do; Delete takes it and its file away.
    s->execute("location.hash = '#/models'; location.reload(); return true;");
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=library-unusable]').length === 1", 30s))
        << text(*s, "return document.querySelector('[data-testid=view-models]')?.innerText ?? '';");
    const std::string id = text(*s, "return document.querySelector('[data-testid=library-unusable]').dataset.model;");
    EXPECT_EQ(text(*s, "return String(document.querySelectorAll('[data-testid=library-row]').length);"), "0");
    const std::string cut = "[data-testid=library-unusable][data-model=" + id + "]";
    EXPECT_EQ(text(*s, "return document.querySelector('" + cut + " [data-testid=unusable-reason]').textContent;"),
              en ? "The model's file has changed since it was added, so the model cannot be used."
                 : "تغيّر ملف النموذج منذ إضافته، لذا لا يمكن استخدام النموذج.");
    EXPECT_EQ(text(*s, "return document.querySelector('" + cut + " [data-testid=library-state]').textContent;"),
              en ? "Cannot be used" : "لا يمكن استخدامه");
    EXPECT_FALSE(text(*s, "return document.querySelector('" + cut + " [data-testid=unusable-step]').textContent;").empty());
    shot(*s, "unusable");
    ASSERT_TRUE(click(*s, cut + " [data-testid=unusable-delete]"));
    ASSERT_TRUE(click(*s, cut + " [data-testid=delete-yes]"));
    ASSERT_TRUE(s->wait_for("return !document.querySelector('" + cut + "')", 10s));
    EXPECT_FALSE(model_file(id));

    // The hub search: a typed repository opens with no search request;
    // words wait for the consent. In English by keys, to a hit's Open.
    ASSERT_TRUE(click(*s, "[data-testid=models-tab-discover]"));
    if (en) {
        s->execute("document.querySelector('[data-testid=models-tab-discover]').focus(); return true;");
        ASSERT_TRUE(tab_to(*s, "[data-testid=hub-search-open]"));
        key(enter);
    } else {
        ASSERT_TRUE(click(*s, "[data-testid=hub-search-open]"));
    }
    ASSERT_TRUE(s->wait_for("return document.activeElement?.dataset.testid === 'hub-search-input'", 5s));
    const auto search = [&](const std::string& value) {
        if (en) {
            press(*s, "a", "\uE009");  // Control+A: the words replace what is there
            press(*s, value + enter);
            return true;
        }
        s->execute("const f = document.querySelector('[data-testid=hub-search-input]'); f.value = arguments[0]; f.dispatchEvent(new Event('input', {bubbles: true})); return true;", {value});
        return click(*s, "[data-testid=hub-search-go]");
    };
    ASSERT_TRUE(search("tester/tiny-GGUF"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=hub-hit][data-repo=\"tester/tiny-GGUF\"] [data-testid=hub-file]')", 15s));
    EXPECT_EQ(search_requests(), 0u);
    shot(*s, "hub-repository");
    ASSERT_TRUE(search("tiny"));
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=hub-waiting]')", 15s));
    shot(*s, "hub-waiting");
    if (en) {
        ASSERT_TRUE(tab_to(*s, "[data-testid=consent-allow-once]"));
        key(enter);
    } else {
        ASSERT_TRUE(click(*s, "[data-testid=consent-allow-once]"));
    }
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-testid=hub-hit]').length === 2", 15s));
    EXPECT_EQ(search_requests(), 1u);
    shot(*s, "hub-results");
    if (en) {
        const std::string open = "[data-testid=hub-hit][data-repo=\"other/Tiny-1B-GGUF\"] [data-testid=hub-hit-open]";
        ASSERT_TRUE(tab_to(*s, open));
        EXPECT_EQ(text(*s, "return document.activeElement.getAttribute('aria-label');"), "Open other/Tiny-1B-GGUF");
        key(enter);
        ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=hub-hit][data-repo=\"other/Tiny-1B-GGUF\"] [data-testid=hub-file]')", 15s));
        EXPECT_TRUE(focus_shown(*s, open));
        shot(*s, "hub-opened");
    }
    EXPECT_EQ(notices.notifies(), 1u) << notices.log();
}

TEST_F(ModelsScreen, LibraryDiscoverDownloadsAndHubInEnglish) { walk(); }

TEST_F(ModelsScreen, LibraryDiscoverDownloadsAndHubInArabic) {
    lang = "ar";
    walk();
}

}  // namespace
}  // namespace tolvar::testing
