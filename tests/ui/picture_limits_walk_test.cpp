// A model whose picture part is heavy, in the real window with the real
// engine, in English and Arabic: its grid projector's pictures let the
// engine's memory hold one a question, so the composer says at attach which
// picture will not be sent, with the count the turn then uses, and the
// question's Details head that picture "Not given to the model". The engine
// ended while it answers with a picture says so in the person's words, and
// the Models row then says that the picture part was left out because it
// ended the engine; a picture part the engine will not use at its load is
// said on the row too. Each state leaves a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "support/png_maker.h"
#include "support/prerequisite.h"
#include "support/signal_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Slices of 1,024 pixels held as floats: about 700 MB for the largest
// picture its grid selects, so the engine's bound holds one a request.
constexpr const char* heavy_grid = "[1024, 1024, 2048, 1024, 7168, 6144]";
constexpr const char* heavy_options = "imageSize: 1024, patch: 256";
// Its small sizes pass the trial; the largest turns a picture into more
// positions than the window, which the load refuses.
constexpr const char* long_grid = "[32, 32, 64, 64, 128, 32, 7040, 7040]";

struct PictureLimitWords {
    std::string lang, attach_line, heading, given, card, ended, row_ended, row_refused;
};

const PictureLimitWords english{"en",
                    "One question sends only one picture to this model: second.png will not be sent. Ask about it in another question.",
                    "Not given to the model",
                    "second.png: left out, as one question sends only one picture to this model",
                    "The model was not given this picture: one question sends it only one picture.",
                    "The engine stopped while it was answering, so this answer is not complete. Tolvar starts it again: ask again in a moment.",
                    "It reads no pictures: its picture part ended the engine while it read a picture, so Tolvar now starts the model without "
                    "it. To read pictures, choose another model that reads them.",
                    "It reads no pictures: the engine could not use its picture part, so Tolvar starts the model without it. To read "
                    "pictures, choose another model that reads them."};
const PictureLimitWords arabic{"ar",
                   "السؤال الواحد يرسل إلى هذا النموذج صورة واحدة فقط: لن تُرسل second.png. اسأل عنها في سؤال آخر.",
                   "لم يُعطَ للنموذج",
                   "second.png: تُركت، لأن السؤال الواحد يرسل إلى هذا النموذج صورة واحدة فقط",
                   "لم تُعطَ هذه الصورة للنموذج: السؤال الواحد يرسل إليه صورة واحدة فقط.",
                   "توقف المحرك أثناء الإجابة، لذا هذه الإجابة غير مكتملة. يعيد Tolvar تشغيله: اسأل مرة أخرى بعد لحظة.",
                   "لا يقرأ الصور: أوقف جزء الصور فيه المحرّك أثناء قراءة صورة، لذا يشغّل Tolvar النموذج الآن بدونه. لقراءة الصور، اختر "
                   "نموذجًا آخر يقرؤها.",
                   "لا يقرأ الصور: لم يتمكن المحرّك من استخدام جزء الصور فيه، لذا يشغّل Tolvar النموذج بدونه. لقراءة الصور، اختر نموذجًا "
                   "آخر يقرؤها."};

class PictureLimitsWalk : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        fs::copy_file(make_tiny_vision_model("tiny-heavy.gguf"), picks.path() / "tiny-heavy.gguf");
        write_file(picks.path() / "first.png", square_png(40, true));
        write_file(picks.path() / "second.png", square_png(44, true));
    }

    fs::path active() const { return home.path() / "tolvar" / "models" / "active"; }

    // The picture, attached through the plus menu's tray by its path.
    void attach(WebDriverSession& s, const std::string& name) {
        ASSERT_TRUE(click(s, "[data-testid=composer-plus-btn]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=plus-attach]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=plus-attach]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=attach-path]')", 5s));
        s.execute("const f = document.querySelector('[data-testid=attach-path]'); f.value = arguments[0];"
                  " f.dispatchEvent(new Event('input', { bubbles: true })); return true;", {(picks.path() / name).string()});
        ASSERT_TRUE(click(s, "[data-testid=attach-path-go]"));
    }

    static void send(WebDriverSession& s, const std::string& words) {
        s.execute("const f = document.getElementById('composer-message'); f.value = arguments[0];"
                  " f.dispatchEvent(new Event('input', {bubbles: true})); return true;", {words});
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-send]') && !document.querySelector('[data-testid=composer-send]').matches(':disabled, [aria-disabled=true]')", 10s));
        ASSERT_TRUE(click(s, "[data-testid=composer-send]"));
    }

    // Loads the model and waits for its engine: the load's answer may come
    // after the bridge's own wait on a loaded machine.
    static bool loaded(WebDriverSession& s, const std::string& id) {
        (void)call_bridge(s, "engine_load", {{"modelId", id}});
        for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(200ms))
            if (call_bridge(s, "engine_state", json::object())["ok"].value("type", "") == "ready") return true;
        return false;
    }

    // The library row's projector line, once it reads `want`.
    static std::string row_line(WebDriverSession& s, const std::string& want) {
        EXPECT_TRUE(go(s, "#/chat"));
        EXPECT_TRUE(go(s, "#/models"));
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=models-tab-library]')", 20s));
        click(s, "[data-testid=models-tab-library]");
        return text_when(s, "[data-testid=library-row] [data-testid=library-projector]", want, 30s);
    }

    TempDir home;
    TempDir picks;
};

TEST_F(PictureLimitsWalk, AHeavyPicturePartIsSaidAtAttachInTheDetailsAndOnTheModelsRowInEnglishAndArabic) {
    auto o = options_with_data_home(home.path());
    o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s));
    auto imported = call_bridge(s, "models_import", {{"path", (picks.path() / "tiny-heavy.gguf").string()}});
    ASSERT_TRUE(imported.contains("ok")) << imported;
    const std::string id = imported["ok"]["id"];
    ASSERT_TRUE(call_bridge(s, "models_set_default", {{"id", id}}).contains("ok"));
    write_tiny_projector(active() / (id + ".mmproj.gguf"), "{}", heavy_grid, heavy_options);
    ASSERT_TRUE(call_bridge(s, "models_installed", json::object())["ok"][0]["vision"] == true)
        << call_bridge(s, "models_installed", json::object());

    // One thread, as the engine's own tests: on a loaded machine many crawl
    // past the projector's trial time.
    auto settings = call_bridge(s, "models_settings_get", {{"id", id}})["ok"];
    ASSERT_TRUE(settings.is_object()) << settings;
    settings["threads"] = 1;
    ASSERT_TRUE(call_bridge(s, "models_settings_set", {{"id", id}, {"settings", settings}}).contains("ok"));
    // Loaded before the chat opens, as a person's model is by their first question.
    ASSERT_TRUE(loaded(s, id)) << call_bridge(s, "engine_state", json::object());
    auto made = call_bridge(s, "chat_thread_create", json::object());
    ASSERT_TRUE(made.contains("ok")) << made;
    const std::string thread = made["ok"]["id"];
    ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", thread}, {"params", {{"maxTokens", 4}}}}).contains("ok"));
    s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {thread});
    ASSERT_TRUE(s.wait_for("return window.__tolvarTest.openThread() === " + json(thread).dump() +
                           " && !!document.querySelector('[data-testid=composer-plus-btn]')", 20s));

    // Two pictures attached: the second is named at once, in each language.
    ASSERT_NO_FATAL_FAILURE(attach(s, "first.png"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=composer-file]').length === 1", 15s))
        << text_of(s, "[data-testid=composer]");
    EXPECT_EQ(text_of(s, "[data-testid=composer-too-many-pictures]"), "") << "one picture is within the most";
    ASSERT_NO_FATAL_FAILURE(attach(s, "second.png"));
    for (const PictureLimitWords* w : {&english, &arabic}) {
        SCOPED_TRACE(w->lang);
        ASSERT_NO_FATAL_FAILURE(in_language(s, w->lang));
        EXPECT_EQ(text_when(s, "[data-testid=composer-too-many-pictures]", w->attach_line, 20s), w->attach_line)
            << call_bridge(s, "chat_context_usage", {{"threadId", thread}, {"draft", ""}});
        shot(s, "picture-limits-attach-" + w->lang);
    }
    ASSERT_NO_FATAL_FAILURE(in_language(s, "en"));
    ASSERT_NO_FATAL_FAILURE(send(s, "What are these?"));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                           " !!document.querySelector('[data-testid=message-assistant] [data-testid=message-content]')?.textContent.trim()", 120s))
        << text_of(s, "[data-testid=message-list]");
    EXPECT_EQ(text_of(s, "[data-testid=composer-too-many-pictures]"), "");

    // The question's Details head the second picture by what happened; its card says why.
    for (const PictureLimitWords* w : {&english, &arabic}) {
        SCOPED_TRACE(w->lang);
        ASSERT_NO_FATAL_FAILURE(in_language(s, w->lang));
        EXPECT_EQ(text_when(s, "[data-testid=message-user] [data-testid=picture-given]", w->card, 10s), w->card);
        ASSERT_TRUE(click(s, "[data-testid=message-user] [data-testid=more-actions]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=menu-details]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=menu-details]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=message-details] [data-testid=details-list]')", 5s));
        const std::string rows = script_text(s, "return [...document.querySelectorAll('[data-testid=message-details] .details-row')]"
                                                ".map(r => r.querySelector('dt').textContent + ' = ' + r.querySelector('dd').textContent).join('\\n');");
        EXPECT_NE(rows.find(w->heading + " = " + w->given), std::string::npos) << rows;
        EXPECT_EQ(rows.find(w->heading + " = first.png"), std::string::npos) << "the first was given: " << rows;
        shot(s, "picture-limits-details-" + w->lang);
        ASSERT_TRUE(click(s, "[data-testid=details-close]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-details]')", 5s));
    }
    ASSERT_NO_FATAL_FAILURE(in_language(s, "en"));

    // A question with a picture whose answer the engine's end cuts short (as
    // when the system ends it for its memory): said in the person's words,
    // and the picture part is left out of the restart.
    ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", thread}, {"params", {{"maxTokens", 2000}}}}).contains("ok"));
    ASSERT_NO_FATAL_FAILURE(attach(s, "first.png"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=composer-file]').length === 1", 15s));
    ASSERT_NO_FATAL_FAILURE(send(s, "And now?"));
    // Ended while its picture is at work: the engine's own line says so.
    const auto at_work = [&] {
        const auto tail = call_bridge(s, "engine_log_tail", json::object())["ok"];
        if (!tail.is_string()) return false;
        const std::string text = tail.get<std::string>();
        const std::string line = "vision: requests with pictures: ";
        const auto last = text.rfind(line);
        return last != std::string::npos && text.compare(last + line.size(), 2, "1\n") == 0;
    };
    bool working = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !working && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        working = at_work();
    ASSERT_TRUE(working) << call_bridge(s, "engine_log_tail", json::object()) << text_of(s, "[data-testid=message-list]");
    const auto engine = call_bridge(s, "engine_pid", json::object())["ok"];
    ASSERT_TRUE(engine.is_number_integer()) << engine;
    ASSERT_TRUE(signal_process(engine.get<pid_t>(), SIGKILL));
    for (const PictureLimitWords* w : {&english, &arabic}) {
        SCOPED_TRACE(w->lang);
        ASSERT_NO_FATAL_FAILURE(in_language(s, w->lang));
        const std::string said = "[data-testid=stream-error], [data-testid=message-error]";
        const std::string got = text_holding(s, said, w->ended, 60s);
        EXPECT_NE(got.find(w->ended), std::string::npos) << got;
        shot(s, "picture-limits-ended-" + w->lang);
        EXPECT_EQ(row_line(s, w->row_ended), w->row_ended) << call_bridge(s, "models_installed", json::object());
        shot(s, "picture-limits-row-ended-" + w->lang);
        s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {thread});
        ASSERT_TRUE(s.wait_for("return window.__tolvarTest.openThread() === " + json(thread).dump(), 20s));
    }
    ASSERT_NO_FATAL_FAILURE(in_language(s, "en"));

    // Another picture part in its place, whose largest size cannot fit the
    // window: the next load leaves it out in words, and the row says so.
    write_tiny_projector(active() / (id + ".mmproj.gguf"), "{}", long_grid);
    ASSERT_TRUE(call_bridge(s, "engine_unload", json::object()).contains("ok"));
    ASSERT_TRUE(loaded(s, id)) << call_bridge(s, "engine_state", json::object());
    for (const PictureLimitWords* w : {&english, &arabic}) {
        SCOPED_TRACE(w->lang);
        ASSERT_NO_FATAL_FAILURE(in_language(s, w->lang));
        EXPECT_EQ(row_line(s, w->row_refused), w->row_refused) << call_bridge(s, "models_installed", json::object());
        shot(s, "picture-limits-row-refused-" + w->lang);
    }
}

}  // namespace
}  // namespace tolvar::testing
