// A model that reads pictures, from the window, against the stand-in hub on
// 127.0.0.1 and the real engine: its projector picked for import is named for
// what it is (English and Arabic); a hub repository whose files include a
// projector, opened by name in Discover, downloads with it, the library
// marks the model as seeing, and a picture sent with a question in a chat is
// read by the engine and answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/fake_hub.h"
#include "support/hub_fixtures.h"
#include "support/png_maker.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// These names tie the steps together: the repository name is the listing's id, the API path the
// handler matches and the data-repo the page is searched for, while the file names are both listed
// and looked for in download addresses.
constexpr const char* repo = "tester/tiny-vision-GGUF";
constexpr const char* model_name = "tiny-vision-Q4_K_M.gguf";
constexpr const char* projector_name = "mmproj-tiny-vision-F16.gguf";

// SetUp makes the model and projector bytes once, and the same bytes are listed by repo_json,
// served by the hub handler and, for the projector, offered to the import. They must stay
// unchanged while the app runs, because the handler reads the members by reference.
class VisionDownloadWalk : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        const auto model = make_tiny_vision_model("tiny-vision.gguf");
        model_bytes = read_file(model);
        // The projector lies beside the model under the same stem: replace_extension swaps the
        // last extension, so tiny-vision.gguf becomes tiny-vision.mmproj.gguf.
        projector_bytes = read_file(fs::path(model).replace_extension(".mmproj.gguf"));
        // The picked file lives outside the app's data home and carries the name the hub uses, not
        // the generator's name.
        write_file(picks.path() / projector_name, projector_bytes);
        write_file(picks.path() / "grey.png", square_png(40, true));
    }

    // Hash and size are computed from the very bytes the handler serves, so the listing and the
    // downloads agree even when the generated model changes.
    std::string repo_json() const {
        const auto file = [](const char* name, const std::string& bytes) {
            return json{{"rfilename", name}, {"lfs", {{"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}}};
        };
        // The nested braces rely on nlohmann's rule: a list made up of pairs that start with a
        // string becomes an object, any other list an array. So tags is an array of two strings
        // and siblings an array of two file objects.
        return json{{"id", repo},
                    {"sha", "0123456789abcdef0123456789abcdef01234567"},
                    {"gated", false},
                    {"pipeline_tag", "image-text-to-text"},
                    {"tags", {"gguf", "vision"}},
                    {"cardData", {{"license", "mit"}}},
                    {"gguf", {{"architecture", "llama"}, {"context_length", 4096}, {"chat_template", "{{ messages }}"}}},
                    {"siblings", {file(model_name, model_bytes), file(projector_name, projector_bytes)}}}
            .dump();
    }

    // The end of every engine log the app wrote.
    std::string engine_logs() const {
        // Joins the whole text of the matching files in whatever order the directory walk gives,
        // so callers may search for a line but not rely on its position. A later call still
        // returns lines from earlier engine loads.
        std::string out;
        for (const auto& entry : fs::recursive_directory_iterator(home.path()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("engine")) out += read_file(entry.path());
        return out;
    }

    // The grey picture, attached through the plus menu's tray by its path.
    void attach_picture(WebDriverSession& s) {
        // An ASSERT in a helper returns from the helper alone, so callers wrap this in
        // ASSERT_NO_FATAL_FAILURE to stop the test too. The same holds for send.
        ASSERT_TRUE(click(s, "[data-testid=composer-plus-btn]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=plus-attach]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=plus-attach]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=attach-path]')", 5s));
        // Setting value from a script fires no event, so the input event is dispatched by hand for
        // the page to notice the path.
        s.execute("const f = document.querySelector('[data-testid=attach-path]'); f.value = arguments[0];"
                  " f.dispatchEvent(new Event('input', { bubbles: true })); return true;", {(picks.path() / "grey.png").string()});
        ASSERT_TRUE(click(s, "[data-testid=attach-path-go]"));
    }

    static void send(WebDriverSession& s, const std::string& words) {
        s.execute("const f = document.getElementById('composer-message'); f.value = arguments[0];"
                  " f.dispatchEvent(new Event('input', {bubbles: true})); return true;", {words});
        // The button may be held back by the disabled property or by aria-disabled, so both must
        // be clear before the press; a press before that could send nothing.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-send]') && !document.querySelector('[data-testid=composer-send]').matches(':disabled, [aria-disabled=true]')", 10s));
        ASSERT_TRUE(click(s, "[data-testid=composer-send]"));
    }

    // The session is a local of the test body, so it is destroyed before these directories are.
    TempDir home;
    TempDir picks;
    std::string model_bytes;
    std::string projector_bytes;
};

TEST_F(VisionDownloadWalk, AProjectorIsNamedAtImportAndARepositoryWithOneDownloadsAndReadsAPicture) {
    // The hub is shared, so the test sets its host list, handler and request log itself before the
    // app starts, instead of relying on what they held before.
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    const std::string answer = repo_json();
    // The listing is captured by value, the file bytes by reference through the fixture. A target
    // that is neither under this repository's API path nor a resolve address naming one of the two
    // files gets a 404 with an empty object; /api/models?search=x is one such target.
    hub.set_handler([&, answer](const HubRequest& r) {
        if (r.target.starts_with(std::string("/api/models/") + repo)) return json_reply(answer);
        if (r.target.find(std::string("/resolve/")) != std::string::npos) {
            if (r.target.find(std::string("/") + model_name) != std::string::npos) return file_reply(r, model_bytes);
            if (r.target.find(std::string("/") + projector_name) != std::string::npos) return file_reply(r, projector_bytes);
        }
        return json_reply("{}", 404);
    });
    // Cleared before the app starts, so the projector count near the end of the download step
    // reflects this run's requests.
    hub.clear_requests();

    // The environment has to be complete before the session is constructed from these options. The
    // pick variable names the projector, which is what the import button hands over below without
    // a file dialog being driven.
    auto o = options_with_data_home(home.path());
    o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
    o.env["TOLVAR_TEST_PICK"] = (picks.path() / projector_name).string();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=shell]') && !document.querySelector('[data-testid=terms-gate]')", 30s));

    // The projector by itself, picked for import: named for what it is.
    ASSERT_TRUE(script_truth(s, "location.hash = '#/models'; return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=models-tab-discover]')", 20s));
    ASSERT_TRUE(click(s, "[data-testid=models-tab-discover]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=import-terms]')", 10s));
    ASSERT_TRUE(click(s, "[data-testid=import-terms]"));
    const std::string notice = "[data-testid=models-notice] span";
    const std::vector<std::pair<std::string, std::string>> said = {
        {"en", "That file is a model's picture part: it comes with the download of a model that reads pictures and lets it "
               "see them, but it cannot chat by itself. Download the model from Discover to get both."},
        {"ar", "هذا الملف هو جزء الصور من نموذج: يأتي مع تنزيل نموذج يقرأ الصور ويتيح له رؤيتها، لكنه لا يستطيع المحادثة "
               "وحده. نزّل النموذج من «استكشاف» لتحصل على الجزأين معًا."}};
    for (const auto& [code, words] : said) {
        SCOPED_TRACE(code);
        in_language(s, code);
        // The button is waited for again in both rounds, as it must exist and be enabled after the
        // language change before it can be pressed.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=import-pick]') && !document.querySelector('[data-testid=import-pick]').disabled", 10s));
        ASSERT_TRUE(click(s, "[data-testid=import-pick]"));
        // The full sentence is compared, so the English notice left from the first round cannot
        // pass for the Arabic one.
        EXPECT_EQ(text_when(s, notice, words, 20s), words);
        shot(s, "vision-import-projector-" + code);
    }
    // English is restored because a later check looks for the chip title 'Sees images' literally.
    in_language(s, "en");
    // The refused projector must leave the library empty. This is also the baseline for the
    // download loop, which takes a list of exactly one entry as the finished download.
    EXPECT_EQ(call_bridge(s, "models_installed", json::object())["ok"], json::array());

    // The repository by name: one file offered, the projector coming with it.
    ASSERT_TRUE(click(s, "[data-testid=hub-search-open]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=hub-search-input]')", 5s));
    s.execute("const f = document.querySelector('[data-testid=hub-search-input]'); f.value = arguments[0];"
              " f.dispatchEvent(new Event('input', {bubbles: true})); return true;", {std::string(repo)});
    ASSERT_TRUE(click(s, "[data-testid=hub-search-go]"));
    // Later selectors are prefixed with this one to stay inside this repository's hit. Its double
    // quotes fit within the single-quoted strings of the scripts it is pasted into.
    const std::string hit = fmt::format("[data-testid=hub-hit][data-repo=\"{}\"]", repo);
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('" + hit + " [data-testid=hub-file-download]')", 20s))
        << text_of(s, "[data-testid=hub-search]");
    // The listing has two siblings but the page must offer one file: the projector is no separate
    // choice.
    EXPECT_EQ(script_text(s, "return String(document.querySelectorAll('" + hit + " [data-testid=hub-file]').length);"), "1");
    shot(s, "vision-hub-repository");
    ASSERT_TRUE(click(s, hit + " [data-testid=hub-file-download]"));
    const std::string installed = "return !!document.querySelector('" + hit + " [data-testid=hub-file] button[disabled]')";
    // Either the consent dialog or the disabled button may show first. substr(7) drops the seven
    // characters of "return " from the installed script, leaving a bare expression that can follow
    // the ||.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=consent-dialog]') || " + installed.substr(7), 20s));
    if (script_truth(s, "return !!document.querySelector('[data-testid=consent-dialog]');")) {
        ASSERT_TRUE(click(s, "[data-testid=consent-allow-once]"));
    }
    json models;
    int consents = 0;
    // Consent is given for one time, so further dialogs may appear during the download; the loop
    // accepts them while polling every 200 ms for up to 60 seconds. Without that, a waiting dialog
    // would stall the download until the deadline.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
        if (script_truth(s, "return !!document.querySelector('[data-testid=consent-dialog]');")) consents += click_if_shown(s, "[data-testid=consent-allow-once]");
        models = call_bridge(s, "models_installed", json::object())["ok"];
        if (models.is_array() && models.size() == 1) break;
    }
    // Called from the failure message alone, so the request list is built when the assertion fails
    // and costs nothing otherwise.
    const auto asked = [&] {
        std::string out;
        for (const auto& r : hub.requests()) out += "\n" + r.method + " " + r.target + " " + r.header("range").value_or("");
        return out;
    };
    ASSERT_TRUE(models.is_array() && models.size() == 1) << models << call_bridge(s, "downloads_list", json::object()) << asked()
                                                         << " consents: " << consents << text_of(s, "body");
    EXPECT_EQ(models[0]["vision"], true) << models;
    // Adds one for each request whose target names the projector. The check asks for at least one,
    // since a file may be fetched in several requests.
    std::size_t projector_asked = 0;
    for (const auto& r : hub.requests()) projector_asked += r.target.find(std::string("/") + projector_name) != std::string::npos;
    EXPECT_GE(projector_asked, 1u);

    // The library marks it as seeing.
    ASSERT_TRUE(click(s, "[data-testid=hub-search-back]"));
    ASSERT_TRUE(click(s, "[data-testid=models-tab-library]"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=library-row]').length === 1", 15s));
    EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-testid=library-row] .cap-chip')].some((c) => c.title === 'Sees images')", 10s))
        << text_of(s, "[data-testid=library-row]");
    shot(s, "vision-library");

    // A picture with a question in a chat: read by the engine, answered.
    ASSERT_TRUE(script_truth(s, "location.hash = '#/chat'; return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-plus-btn]')", 20s));
    ASSERT_NO_FATAL_FAILURE(attach_picture(s));
    // The attachment must be shown before the question is sent, or the message could go out
    // without the picture.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-file]')", 10s)) << text_of(s, "[data-testid=attach-problem]");
    ASSERT_NO_FATAL_FAILURE(send(s, "What is in this picture?"));
    // No streaming message is also true before the reply begins, so the wait further needs answer
    // text or an error. Accepting an error ends the wait early, and the next check tells the two
    // apart.
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                           " (!!document.querySelector('[data-testid=message-assistant] [data-testid=message-content]')?.textContent.trim()"
                           " || !!document.querySelector('[data-testid=stream-error], [data-testid=message-error]'))", 90s))
        << text_of(s, "[data-testid=message-list]");
    EXPECT_FALSE(script_truth(s, "return !!document.querySelector('[data-testid=stream-error], [data-testid=message-error]');"))
        << text_of(s, "[data-testid=stream-error]") << text_of(s, "[data-testid=message-error]");
    // An answer alone does not prove the picture was read, as a text-only reply would look the
    // same in the chat. The engine's own log lines are the evidence.
    const auto logs = engine_logs();
    EXPECT_NE(logs.find("main: projector loaded: "), std::string::npos) << logs;
    EXPECT_NE(logs.find("vision: picture chunk evaluated: 16 tokens"), std::string::npos) << logs;
    shot(s, "vision-picture-answered");

    // Its projector replaced by one the library would end the engine on: the
    // next load tries it apart from the engine, the model answers text, and
    // it reads as not seeing, so a picture waits with the composer's line.
    const std::string id = models[0]["id"];
    const auto active = home.path() / "tolvar" / "models" / "active";
    // Checked before the overwrite, so the write surely replaces the installed projector. If the
    // naming by model id changed, writing would just create a stray file and the steps after it
    // would test nothing.
    ASSERT_TRUE(fs::exists(active / (id + ".mmproj.gguf")));
    write_tiny_projector(active / (id + ".mmproj.gguf"), R"({keys: {"clip.vision.attention.head_count": 0}})");
    // The unload comes after the file is replaced and before the next message, so that message
    // forces a load which meets the new projector rather than one already in memory.
    ASSERT_TRUE(call_bridge(s, "engine_unload", json::object()).contains("ok"));
    ASSERT_NO_FATAL_FAILURE(send(s, "And without it?"));
    // The first answer is still in the same chat, so the wait needs two answers and looks at the
    // text of the second, index 1. Errors are not accepted here; they run into the timeout and are
    // printed.
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                           " document.querySelectorAll('[data-testid=message-assistant] [data-testid=message-content]').length === 2 &&"
                           " !!document.querySelectorAll('[data-testid=message-assistant] [data-testid=message-content]')[1].textContent.trim()", 60s))
        << text_of(s, "[data-testid=message-list]") << text_of(s, "[data-testid=stream-error]");
    EXPECT_NE(engine_logs().find("vision: projector tried in "), std::string::npos);
    // The model's vision flag is polled rather than read once, as it may change a moment after the
    // answer shows. The loop stops at the first false.
    bool blind = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !blind && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
        blind = call_bridge(s, "models_installed", json::object())["ok"][0]["vision"] == false;
    EXPECT_TRUE(blind) << call_bridge(s, "models_installed", json::object());
    // The picture is attached but not sent: what counts is that the composer itself says the model
    // cannot see.
    ASSERT_NO_FATAL_FAILURE(attach_picture(s));
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-model-blind]')", 10s))
        << text_of(s, "[data-testid=composer]");
    shot(s, "vision-projector-refused");
}

}  // namespace
}  // namespace tolvar::testing
