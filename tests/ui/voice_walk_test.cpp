// The voice controls of the composer in the real app under Xvfb, over
// WebDriver, in English and Arabic, in one start. A private sound server is
// the microphone: spoken and quiet WAVs played into its null sink are what
// the app hears, and the tiny Whisper model writes them out. Without a model
// the mic offers the download; with it the mic listens, writes out (the
// stop's answer held by the test so the state can be seen), inserts the word
// at the caret, and says so when it heard nothing. The live view opens from
// the empty composer and closes on Escape, and the dictation begun right
// after it hears the words from their start; the answer to the dictated
// question is read aloud, or shows the page's note when this computer has no
// voice for it.
// Each state leaves a screenshot under build/test-artifacts/ui/voice-*.png.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "speech/speech_fixture.h"
#include "support/planted.h"
#include "support/prerequisite.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::voice_walk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* tiny_id = "whisper-tiny-test";

struct Words {
    std::string lang, dir, writing, added, nothing_heard, offer_title;
};

void press_escape(WebDriverSession& s) {
    json keys = json::array({{{"type", "keyDown"}, {"value", "\uE00C"}}, {{"type", "keyUp"}, {"value", "\uE00C"}}});
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", keys}}})}});
}

bool document_has(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("return !!document.querySelector(arguments[0]);", json::array({selector}));
    return v && v->is_boolean() && v->get<bool>();
}

// The web view's local voices, counted as the page's synthesis counts them
// (waiting for the list as it does).
int local_voices(WebDriverSession& s) {
    auto v = s.execute_async(R"(
const done = arguments[arguments.length - 1];
const synth = window.speechSynthesis;
if (!synth || typeof window.SpeechSynthesisUtterance !== 'function') return done(0);
const count = () => synth.getVoices().filter((v) => v && v.localService !== false).length;
if (count()) return done(count());
setTimeout(() => done(count()), 1500);)");
    return v && v->is_number_integer() ? v->get<int>() : -1;
}

std::string composer_text(WebDriverSession& s) {
    auto v = s.execute("return document.getElementById('composer-message')?.value ?? '';");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

class VoiceWalk : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    fs::path data() const { return home.path() / "tolvar"; }

    // The tiny chat model as the default, the scripted engine, the tiny
    // Whisper model as the one listed speech model (not installed yet), and
    // the sound server as the microphone.
    WebDriverSession::Options app(const PulseServer& server) {
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = run_tool("models import " + shell_quote(data().string()) + " " + shell_quote((work.path() / "tiny.gguf").string()));
        EXPECT_EQ(imported.status, 0) << imported.text;
        const std::string chat_model = imported.json.is_object() ? imported.json.value("id", std::string()) : "";
        EXPECT_FALSE(chat_model.empty());
        const std::string dir = shell_quote(data().string());
        EXPECT_EQ(run_tool("settings set " + dir + " default_model " + shell_quote(json(chat_model).dump())).status, 0);
        EXPECT_EQ(run_tool("settings set " + dir + " privacy " + shell_quote(R"({"memory_in_chats":false,"auto_titles":false})")).status, 0);
        EXPECT_EQ(run_tool("settings apply " + dir + " " + shell_quote(R"({"chatFollowUps":false,"onboardingDone":true})")).status, 0);
        // The engine's warm-up takes replies too: enough for both languages' answers.
        std::ofstream script(work.path() / "engine-script.txt");
        for (int i = 0; i < 8; ++i) script << "Hello.\n---reply---\n";

        make_tiny_whisper(work.path() / "tiny.bin", "en");
        json list = json::array();
        list.push_back({{"id", tiny_id}, {"name", "Tiny test"}, {"file", "tiny.bin"}, {"url", "https://example.invalid/tiny"},
                        {"sha256", ""}, {"size", fs::file_size(work.path() / "tiny.bin")}, {"memory", 1000}});
        std::ofstream(work.path() / "speech-models.json") << list.dump();

        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = (work.path() / "engine-script.txt").string();
        o.env["PULSE_SERVER"] = server.address();
        o.env["TOLVAR_TEST_SPEECH_MODELS"] = (work.path() / "speech-models.json").string();
        return o;
    }

    // A new empty chat, in a freshly loaded page that the terms gate has let
    // in: until then the window is inert, and a press or a key goes nowhere.
    bool open_new_chat(WebDriverSession& s) {
        auto chat = call_bridge(s, "chat_thread_create", json::object());
        EXPECT_TRUE(chat.contains("ok")) << chat;
        if (!chat.contains("ok")) return false;
        const std::string id = chat["ok"]["id"];
        s.execute("window.__old = true; location.hash = '#/chat/' + encodeURIComponent(arguments[0]); location.reload(); return true;",
                  json::array({id}));
        return s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=chat-empty]') && !!document.getElementById('composer-message')", 30s);
    }

    // Starts dictation from the idle mic; true once the composer listens.
    bool start_listening(WebDriverSession& s) {
        return click(s, "[data-testid=mic-button][data-phase=idle]") &&
               s.wait_for("return !!document.querySelector('[data-testid=mic-button][data-phase=listening]')"
                          " && !!document.querySelector('[data-testid=dictation-pill-bar]')", 10s);
    }

    std::string log_tail() const {
        std::ifstream in(data() / "logs" / "app.log", std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }

    TempDir home;
    TempDir work;
};

TEST_F(VoiceWalk, DictationLiveViewAndReadAloudInEnglishAndArabic) {
    speak_wav(work.path() / "hello.wav", "hello there, a test");
    ASSERT_EQ(std::system(fmt::format("timeout 30 sox -n -r 16000 -c 1 '{}' synth 1 whitenoise vol 0.001",
                                      (work.path() / "quiet.wav").string()).c_str()), 0);
    PulseServer server;
    server.listen_to_sink();
    WebDriverSession s(app(server));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));

    for (const Words& w : {Words{"en", "ltr", "Writing out what you said…", "Added. Check the text, then send.",
                                 "Didn't catch that. Try again a little closer to the microphone.", ""},
                           Words{"ar", "rtl", "جارٍ تدوين ما قلته…", "أُضيف. راجع النص ثم أرسله.",
                                 "لم أفهم ذلك. حاول مجددًا وأنت أقرب قليلًا إلى الميكروفون.", "تشغيل تحويل الكلام إلى نص؟"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        // Each language starts without a speech model: the mic offers one.
        if (fs::exists(data() / "models" / "speech" / "tiny.bin")) {
            ASSERT_TRUE(call_bridge(s, "speech_model_delete", {{"modelId", tiny_id}}).contains("ok"));
        }
        ASSERT_TRUE(open_new_chat(s));
        EXPECT_TRUE(s.wait_for(w.dir == "rtl" ? "return document.documentElement.dir === 'rtl'" : "return document.documentElement.dir !== 'rtl'", 5s));

        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=mic-button][data-phase=idle]')", 10s));
        ASSERT_TRUE(click(s, "[data-testid=mic-button]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=mic-offer-download]')", 10s));
        if (w.lang == "en") {
            EXPECT_NE(text_of(s, "[data-testid=mic-offer-lead]").find(" 7 MB."), std::string::npos)
                << "the offer names the listed model's size: " << text_of(s, "[data-testid=mic-offer-lead]");
        }
        if (!w.offer_title.empty()) {
            EXPECT_NE(text_of(s, "[data-testid=mic-offer]").find(w.offer_title), std::string::npos);
        }
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=mic-button]').dataset.phase;").value_or(json()), "idle")
            << "no session starts without a model";
        shot(s, "voice-offer-" + w.lang);
        // A FIFO where the download's part file goes: the offer names it and
        // says what to do, in the page's language, and nothing is fetched.
        const fs::path part = data() / "models" / "speech" / (std::string(tiny_id) + ".part");
        fs::create_directories(part.parent_path());
        testing::plant_fifo(part);
        ASSERT_TRUE(click(s, "[data-testid=mic-offer-download]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=mic-error]')", 15s)) << text_of(s, "[data-testid=mic-offer]");
        const std::string not_a_file =
            w.lang == "en" ? "At that name there is a FIFO (a named pipe), not a file. Remove it from Tolvar's models folder, then download again."
                           : "يوجد بهذا الاسم FIFO (أنبوب مسمّى)، لا ملف. أزِله من مجلد نماذج Tolvar، ثم نزّل من جديد.";
        EXPECT_EQ(text_of(s, "[data-testid=mic-error]"), not_a_file);
        shot(s, "voice-offer-not-a-file-" + w.lang);
        press_escape(s);
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=mic-offer]')", 5s));
        // The Models page's row of that download says the same.
        ASSERT_TRUE(script_truth(s, "location.hash = '#/models'; return true;"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=models-tab-downloads]')", 15s));
        ASSERT_TRUE(click(s, "[data-testid=models-tab-downloads]"));
        const std::string failed_row = "[data-testid=speech-download-row][data-state=failed] .field-error";
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('" + failed_row + "')", 15s)) << text_of(s, "[data-testid=downloads-tab]");
        EXPECT_EQ(text_of(s, failed_row), not_a_file);
        shot(s, "voice-download-row-not-a-file-" + w.lang);
        fs::remove(part);

        // The model in place and chosen, in a fresh page: the idle mic, and the live button beside it.
        fs::create_directories(data() / "models" / "speech");
        fs::copy_file(work.path() / "tiny.bin", data() / "models" / "speech" / "tiny.bin", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(call_bridge(s, "speech_model_use", {{"modelId", tiny_id}}).contains("ok"));
        ASSERT_TRUE(open_new_chat(s));
        // The live button waits for the chat model's load to end.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=mic-button][data-phase=idle]')"
                               " && !!document.querySelector('[data-testid=live-button]')"
                               " && !document.querySelector('[data-testid=composer-model-activity]')", 30s))
            << text_of(s, "[data-testid=composer-note]");
        shot(s, "voice-mic-idle-" + w.lang);

        // The live view over the window, gone on Escape with no session left behind; the dictation
        // that follows at once hears every word.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=live-button]')", 10s));
        ASSERT_TRUE(click(s, "[data-testid=live-button]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=live-view]')", 10s));
        // It listens through the same session as dictation, or shows why it cannot.
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=live-error]')"
                               " || !!document.querySelector('[data-testid=mic-button][data-phase=listening]')", 10s))
            << text_of(s, "[data-testid=live-view]");
        // The model is named by its name, never by its internal id.
        const auto installed = call_bridge(s, "models_installed");
        const std::string id = installed.contains("ok") && !installed["ok"].empty() ? installed["ok"][0].value("id", std::string()) : "";
        ASSERT_TRUE(id.starts_with("local-")) << installed.dump();
        EXPECT_TRUE(s.wait_for("const t = document.querySelector('[data-testid=live-model]')?.textContent ?? '';"
                               " return /Tiny Chat/i.test(t) && !t.includes(" + json(id).dump() + ");", 5s))
            << text_of(s, "[data-testid=live-model]");
        shot(s, "voice-live-view-" + w.lang);
        press_escape(s);
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=live-view]')", 5s));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=mic-button][data-phase=idle]')", 10s));
        auto after_live = call_bridge(s, "speech_stop");
        EXPECT_EQ(after_live, (json{{"err", {{"kind", "not_listening"}}}})) << "Escape ended the live view's listening";

        // Dictation: listening, writing out, the word at the caret.
        ASSERT_TRUE(start_listening(s));
        shot(s, "voice-listening-" + w.lang);
        // The bar's level, sampled while the words play: it rises with them.
        s.execute("window.__maxLevel = 0; window.__levelPoll = setInterval(() => { const l = Number(document.querySelector("
                  "'[data-testid=dictation-pill-bar] [data-testid=mic-level]')?.dataset.level ?? 0); window.__maxLevel = Math.max(window.__maxLevel, l); }, 20);"
                  " return true;");
        ASSERT_TRUE(server.play(work.path() / "hello.wav"));
        const double loudest = s.execute("clearInterval(window.__levelPoll); return window.__maxLevel;").value_or(json(0)).get<double>();
        EXPECT_GT(loudest, 0.1) << "the level never rose while the words played; the app's log:\n" << log_tail();
        const bool held = hold_next_stop(s);
        ASSERT_TRUE(click(s, "[data-testid=dictation-done]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=mic-button]')?.dataset.phase === 'transcribing'"
                               " || document.getElementById('composer-message').value !== ''", 10s));
        if (held) {
            ASSERT_TRUE(s.wait_for("return window.__stopHeld === true", 10s));
            EXPECT_EQ(text_of(s, "[data-testid=mic-transcribing] [role=status]"), w.writing);
            shot(s, "voice-writing-out-" + w.lang);
            s.execute("window.__stopGo = true; return true;");
        } else {
            ADD_FAILURE() << "the page's bridge could not be held: the writing-out state went by unseen";
        }
        ASSERT_TRUE(s.wait_for("return document.getElementById('composer-message').value.trim() !== ''"
                               " && document.querySelector('[data-testid=mic-button]')?.dataset.phase === 'idle'", 30s))
            << s.execute("return document.querySelector('[data-testid=mic-button]')?.dataset.phase;").value_or(json()).dump() << " "
            << text_of(s, "[data-testid=mic-lines]") << "\n" << log_tail();
        EXPECT_EQ(composer_text(s), "hello") << "the tiny model's one word";
        EXPECT_EQ(text_of(s, "[data-testid=mic-note]"), w.added);
        EXPECT_EQ(s.execute("return document.activeElement?.id ?? '';").value_or(json()), "composer-message");
        shot(s, "voice-text-inserted-" + w.lang);

        // Quiet noise: nothing heard, the composer's text kept.
        ASSERT_TRUE(start_listening(s));
        ASSERT_TRUE(server.play(work.path() / "quiet.wav"));
        ASSERT_TRUE(click(s, "[data-testid=dictation-done]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=mic-nothing-heard]')", 30s))
            << text_of(s, "[data-testid=mic-lines]");
        EXPECT_EQ(text_of(s, "[data-testid=mic-nothing-heard] span"), w.nothing_heard);
        EXPECT_EQ(composer_text(s), "hello");
        shot(s, "voice-nothing-heard-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=mic-notice-dismiss]"));

        // The dictated question sent, and its answer read aloud, or the page's word that it cannot be.
        ASSERT_TRUE(click(s, "[data-testid=composer-send]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=stream-error]') || (!document.querySelector('[data-testid=message-streaming]') &&"
                               " document.querySelector('[data-testid=message-assistant] [data-testid=message-content]')?.textContent.trim() === 'Hello.')", 60s) &&
                    !document_has(s, "[data-testid=stream-error]"))
            << s.execute("return document.querySelector('[data-testid=message-list]')?.innerHTML ?? '';").value_or(json()).dump();
        // Read aloud is offered exactly when the web view has a voice; pressed,
        // it reads (pressed state) or, lacking a voice for the answer's language, says so.
        const int voices = local_voices(s);
        ASSERT_GE(voices, 0);
        if (voices > 0) {
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=read-aloud]')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=read-aloud]"));
            ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=read-aloud]')?.getAttribute('aria-pressed') === 'true'"
                                   " || !!document.querySelector('[data-testid=read-aloud-no-voice]')", 10s));
            shot(s, "voice-read-aloud-" + w.lang);
            if (!document_has(s, "[data-testid=read-aloud-no-voice]")) {
                ASSERT_TRUE(click(s, "[data-testid=read-aloud]"));
            }  // stops it
        } else {
            // The count above waited longer than the page's own wait for the list, begun when the answer showed.
            EXPECT_FALSE(document_has(s, "[data-testid=read-aloud]")) << "read aloud offered with no voice to read in";
            shot(s, "voice-read-aloud-none-" + w.lang);
        }

    }
}

// Moves the pointer to a point of the page, or presses it there.
void pointer(WebDriverSession& s, int x, int y, bool press = false) {
    json steps = json::array({{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}}});
    if (press) {
        steps.push_back({{"type", "pointerDown"}, {"button", 0}});
        steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                                            {"actions", steps}}})}});
}

// A reply ending under a pointer that rests on Stop, near its start: the
// slot neither turns into Live conversation nor narrows to Send's width
// there (the microphone before it would slide under the pointer), so a late
// press opens no voice mode and starts no listening; Live conversation is
// back once the pointer has left.
TEST_F(VoiceWalk, StopDoesNotBecomeLiveConversationUnderThePointer) {
    PulseServer server;
    WebDriverSession s(app(server));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    fs::create_directories(data() / "models" / "speech");
    fs::copy_file(work.path() / "tiny.bin", data() / "models" / "speech" / "tiny.bin", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(call_bridge(s, "speech_model_use", {{"modelId", tiny_id}}).contains("ok"));
    ASSERT_TRUE(open_new_chat(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=live-button]')"
                           " && !document.querySelector('[data-testid=composer-model-activity]')", 30s))
        << text_of(s, "[data-testid=composer-note]");

    // The next reply waits, half written, for the test.
    const fs::path script = work.path() / "engine-script.txt";
    const fs::path go = work.path() / "go";
    {
        // Every reply, the engine's warm-up included: the send's may be any of them.
        std::ofstream out(script, std::ios::trunc);
        for (int i = 0; i < 8; ++i) out << "Hello\n---hold " << go.string() << "---\n there.\n---reply---\n";
    }
    // Where each key and focus change landed, for the message of a send that never started.
    s.execute("window.__keyLog = []; const log = (e) => window.__keyLog.push([e.type, e.key ?? '', e.target?.id || e.target?.tagName, Math.round(performance.now())]);"
              " for (const t of ['keydown', 'focusin', 'focusout']) document.addEventListener(t, log, true); return true;");
    // The keys go where the focus is once they come: the composer holds it first.
    ASSERT_TRUE(s.wait_for("const f = document.getElementById('composer-message'); if (document.activeElement !== f) f.focus();"
                           " return document.activeElement === f;", 10s))
        << s.execute("return document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing';").value_or(json()).dump();
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", json::array({
        {{"type", "keyDown"}, {"value", "h"}}, {{"type", "keyUp"}, {"value", "h"}},
        {{"type", "keyDown"}, {"value", "i"}}, {{"type", "keyUp"}, {"value", "i"}},
        {{"type", "keyDown"}, {"value", "\uE007"}}, {{"type", "keyUp"}, {"value", "\uE007"}}})}}})}});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-stop]')", 20s)) << [&] {
        int asked = 0;
        if (fs::exists(script.string() + ".requests"))
            for (const auto& e : fs::directory_iterator(script.string() + ".requests")) asked += e.path().extension() == ".json";
        const json page = s.execute("return { text: document.getElementById('composer-message')?.value, at: document.activeElement?.id || document.activeElement?.tagName,"
                                    " note: document.querySelector('[data-testid=composer-note]')?.textContent ?? '', hash: location.hash,"
                                    " shown: [...document.querySelectorAll('[data-testid=message-user], [data-testid=message-assistant]')].map((m) => m.textContent.slice(0, 40)),"
                                    " keys: window.__keyLog, now: Math.round(performance.now()), reply: window.__tolvarTest?.reply(),"
                                    " chatNotice: window.__tolvarTest?.chatNotice(), messages: window.__tolvarTest?.messages(), engine: window.__tolvarTest?.engineSeen };").value_or(json());
        const std::string hash = page.is_object() ? page.value("hash", std::string()) : "";
        const std::string thread = hash.rfind("#/chat/", 0) == 0 ? hash.substr(7) : "";
        return "page " + page.dump() + "\nstored " + call_bridge(s, "chat_messages", {{"threadId", thread}, {"limit", 10}}).dump() +
               "\nengine requests " + std::to_string(asked);
    }();
    auto at = s.execute("const r = document.querySelector('[data-testid=composer-stop]').getBoundingClientRect();"
                        " window.__stopBox = [r.left, r.right, r.top + r.height / 2];"
                        " return [Math.round(r.left + 6), Math.round(r.top + r.height / 2)];");
    ASSERT_TRUE(at && at->is_array() && at->size() == 2);
    const int x = (*at)[0], y = (*at)[1];
    pointer(s, x, y);
    std::ofstream(go) << "go";
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=composer-stop]')", 30s));
    const std::string under = "return document.elementFromPoint(" + std::to_string(x) + ", " + std::to_string(y) +
                              ")?.closest('.send-slot, [data-testid=live-button], [data-testid=composer-send]')?.dataset.testid ?? 'none';";
    EXPECT_NE(s.execute(under).value_or(json()), "live-button") << "the slot under the pointer turned into Live conversation";
    // Wherever on Stop the press was aimed, only the slot is there now.
    const std::string others_under =
        "const [l, r, y] = window.__stopBox; const hit = [];"
        " for (let x = l + 2; x < r - 1; x += 3) {"
        "   const c = document.elementFromPoint(x, y)?.closest('button, a, [role=button]');"
        "   if (c && !c.closest('.send-slot')) hit.push(c.dataset.testid || c.tagName); }"
        " return [...new Set(hit)].join(',');";
    EXPECT_EQ(s.execute(others_under).value_or(json()), "") << "another control slid under Stop's place";
    shot(s, "voice-stop-ended-under-pointer-en");
    // The late press of Stop.
    pointer(s, x, y, true);
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(document_has(s, "[data-testid=live-view]")) << "a late Stop opened the voice mode";
    EXPECT_FALSE(document_has(s, "[data-testid=mic-offer]")) << "a late Stop asked for the speech download";
    EXPECT_EQ(s.execute("return document.querySelector('[data-testid=mic-button]')?.dataset.phase ?? 'none';").value_or(json()), "idle");
    // Away and back: Live conversation is offered again.
    pointer(s, 20, 20);
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=live-button]')", 5s));
}

}  // namespace
}  // namespace tolvar::testing::voice_walk
