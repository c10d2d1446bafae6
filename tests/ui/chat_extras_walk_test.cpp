// Picture cards, the long-chat notice and the options sheet's agent row in
// the real app under Xvfb, over WebDriver, in English and Arabic, in one
// start: a stand-in picture program (a script written here) makes a picture
// while the dialog says so, the card shows it marked and saves it byte for
// byte, a dragged area is filled, a refused picture shows its sentence; a
// seeded long chat offers "Summarise and continue"; a chat on a model that
// has not passed the tool test offers the switch to one that has, which
// turns the agent switch on; a reply preset and the chat's own temperature,
// both set in the window, reach the engine's request.
// Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "images/png_fixture.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::chat_extras_walk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* picture_model = "img-walk-diffusion";

// Reads in binary so that nothing in a picture is changed on the way. A file that cannot be opened
// reads as an empty string, so two missing files would compare equal; the walk checks that the
// stored picture is there before it compares.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 192 × 128 RGB picture: red across, green down.
std::string gradient_png() {
    // The width comes back later as naturalWidth === 192, which is how the walk knows that this
    // very picture was decoded and shown. Change it here and the waits in the test must change
    // too.
    images::testing::PngShape shape{192, 128, 2, 8, 0, 0};
    std::vector<std::uint8_t> rows;
    for (std::uint32_t y = 0; y < shape.height; ++y) {
        // In PNG data each row starts with a filter byte, and 0 means the row is stored
        // unfiltered. A row is therefore 1 + 192 × 3 = 577 bytes, and the 128 rows make 73856
        // bytes before compression.
        rows.push_back(0);
        // Scaling by 255 / width keeps each value within a byte: the last column gives 191 × 255 /
        // 192 = 253 and the last row 127 × 255 / 128 = 253. Blue stays at 160.
        for (std::uint32_t x = 0; x < shape.width; ++x)
            rows.insert(rows.end(), {static_cast<std::uint8_t>(x * 255 / shape.width), static_cast<std::uint8_t>(y * 255 / shape.height), 160});
    }
    return images::testing::as_string(images::mark::write_png(images::testing::chunks_of(shape, rows)));
}

// Filled by position in the test's two lists, so a new field needs its text at the same place in
// both languages. switch_to and too_long are only the start of their sentence, because a model
// name or a count follows; not_tested is looked for inside the row's text; the other sentences
// must match whole.
struct Words {
    std::string lang, making, marked, saved, failed, compact, not_tested, switch_to, summary_failed, summary_writing, too_long,
        file_name, no_model;
};

class ChatExtrasWalk : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    // The tool is given this folder and the app gets its parent as data home, so what the tool
    // writes before the start is what the app finds when it opens.
    fs::path data() const { return home.path() / "tolvar"; }
    fs::path go() const { return work.path() / "go"; }
    fs::path notes() const { return work.path() / "notes"; }

    // Gives the id the tool printed, or an empty string when the output was not a JSON object. The
    // failed expectation does not stop the test, so app checks both ids again.
    std::string import(const fs::path& file) {
        auto imported = run_tool("models import " + shell_quote(data().string()) + " " + shell_quote(file.string()));
        EXPECT_EQ(imported.status, 0) << imported.text;
        return imported.json.is_object() ? imported.json.value("id", std::string()) : "";
    }

    // Two models, only the first passed as tool-tested; a long chat; the
    // stand-in picture model and program.
    WebDriverSession::Options app() {
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        // Another seed makes a second model that differs from the first. The two ids must differ,
        // since the agent row's part of the walk depends on one model being marked as tested and
        // the other not.
        fs::copy_file(make_tiny_model("untested-chat.gguf", {"--seed", "11"}), work.path() / "untested.gguf", fs::copy_options::overwrite_existing);
        tested = import(work.path() / "tiny.gguf");
        untested = import(work.path() / "untested.gguf");
        EXPECT_FALSE(tested.empty());
        EXPECT_FALSE(untested.empty());
        EXPECT_NE(tested, untested);
        const std::string dir = shell_quote(data().string());
        // The tool takes each value as JSON, so the id is dumped with its quotes first and then
        // quoted once more for the shell.
        EXPECT_EQ(run_tool("settings set " + dir + " default_model " + shell_quote(json(tested).dump())).status, 0);
        // Scripted replies are handed out in order, one for each request. Titles, memory and
        // follow-ups are switched off so that they take no reply meant for a step of the walk and
        // add nothing to the messages checked later.
        EXPECT_EQ(run_tool("settings set " + dir + " privacy " + shell_quote(R"({"memory_in_chats":false,"auto_titles":false})")).status, 0);
        EXPECT_EQ(run_tool("settings apply " + dir + " " + shell_quote(R"({"chatFollowUps":false,"onboardingDone":true})")).status, 0);
        fs::create_directories(data() / "models" / "active");
        std::ofstream(data() / "models" / "active" / (std::string(picture_model) + ".gguf")) << "weights";
        std::ofstream(work.path() / "made.png", std::ios::binary) << gradient_png();
        // The stand-in program: a prompt with "refuse" fails as the real one
        // does; any other waits (bounded) for the test's go file, then copies
        // the picture to the file after -o.
        const fs::path program = work.path() / "sd-cli";
        // The arguments are read to the end before the prompt is judged, so their order does not
        // matter, and unknown ones are skipped. The wait is at most 400 × 0.05 = 20 seconds, after
        // which the picture is copied even without the go file. The paths stand in single quotes,
        // so they must not contain one. The stream is a temporary, closed at the end of this
        // statement, so the script is complete before it is run.
        std::ofstream(program) << "#!/bin/sh\nout=''; prompt=''\n"
                                  "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift;; -p) prompt=\"$2\"; shift;; esac; shift; done\n"
                                  "case \"$prompt\" in *refuse*) echo 'error: out of memory' >&2; exit 1;; esac\n"
                                  "i=0; while [ ! -e '" + go().string() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  "cp '" + (work.path() / "made.png").string() + "' \"$out\"\n";
        // A file written by a stream has no execute permission, and the app could not start the
        // program without it.
        fs::permissions(program, fs::perms::owner_all);

        // Two short replies are ready from the start. Later steps add theirs with next_replies or
        // by appending, and both rely on this layout, where each reply is followed by the
        // separator.
        std::ofstream(work.path() / "engine-script.txt") << "Hello.\n---reply---\nHello.\n---reply---\n";
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = (work.path() / "engine-script.txt").string();
        // Only the first model's id is listed, so the second counts as not having passed the tool
        // test. The agent row at the end of the walk needs exactly this difference.
        o.env["TOLVAR_TEST_TOOL_MARKS"] = tested;
        o.env["TOLVAR_SD_CPP"] = program.string();
        o.env["TOLVAR_TEST_PICTURE_MODEL"] = picture_model;
        // A saved picture goes to this path without a file dialog. Its name also appears in the
        // "saved" sentence of both word lists, so it cannot be renamed here alone.
        o.env["TOLVAR_TEST_PICK"] = (work.path() / "saved-fox.png").string();
        fs::create_directories(notes());
        o.env["TOLVAR_TEST_ENGINE_NOTES"] = notes().string();
        return o;
    }

    // A chat whose long answers fill the tiny model's window past the
    // notice's mark, seeded while the app runs (replies seeded before a start
    // would read as interrupted).
    std::string seed_long_chat() {
        // Each answer comes to 10 × 91 = 910 characters, so a modest number of them is enough to
        // crowd the small model's window.
        std::string answer;
        for (int i = 0; i < 10; ++i) answer += "The harbour's tide tables list high water twice a day, about fifty minutes later each day. ";
        std::ofstream(work.path() / "answers.txt") << answer << "\n";
        // The chat is tied to the tested model, the one the walk later unloads and loads again
        // around the summary. app must have run first, since it sets that id.
        const std::string seed = "chat seed " + shell_quote(data().string()) + " 60 'Long chat' --model local/" + tested +
                                 " --answer-file " + shell_quote((work.path() / "answers.txt").string());
        // The app is already running on this data folder, so the call has to get past its lock.
        // The plain run_tool calls in app are all made before the start.
        auto seeded = run_tool_past_lock(seed);
        EXPECT_EQ(seeded.status, 0) << seeded.text;
        return seeded.json.is_object() ? seeded.json.value("id", std::string()) : "";
    }

    // Makes the chat through the bridge and then loads its page anew. Gives the chat's id, or an
    // empty string when the chat could not be made.
    std::string open_chat(WebDriverSession& s, const json& args) {
        auto chat = call_bridge(s, "chat_thread_create", args);
        EXPECT_TRUE(chat.contains("ok")) << chat;
        if (!chat.contains("ok")) return {};
        const std::string id = chat["ok"]["id"];
        // A fresh page reads the thread list with the new chat and its model.
        s.execute("window.__old = true; location.hash = '#/chat/' + encodeURIComponent(arguments[0]); location.reload(); return true;",
                  json::array({id}));
        // Waiting for the empty-chat view as well as the message field shows that the new chat is
        // open, and not one that already holds messages.
        EXPECT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=chat-empty]') && !!document.getElementById('composer-message')", 30s));
        return id;
    }

    // Each step runs only if the one before it worked, so the result is false at the first click
    // or wait that fails, and true only once the sheet is on the page.
    bool open_more(WebDriverSession& s) {
        return click(s, "[data-testid=composer-plus-btn]") && s.wait_for("return !!document.querySelector('[data-testid=plus-more]')", 5s) &&
               click(s, "[data-testid=plus-more]") && s.wait_for("return !!document.querySelector('[data-testid=chat-more-sheet]')", 5s);
    }

    bool type_prompt(WebDriverSession& s, const std::string& prompt) {
        // The prototype's own setter is called because a page framework may put its own value
        // property on the field and then miss a plain assignment. The bubbling input event is what
        // tells the page's handlers about the new text.
        auto v = s.execute("const f = document.querySelector('[data-testid=picture-prompt]'); if (!f) return false;"
                           " const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
                           " set.call(f, arguments[0]); f.dispatchEvent(new Event('input', {bubbles: true})); return true;",
                           json::array({prompt}));
        return v && v->is_boolean() && v->get<bool>();
    }

    // Sets a field's text as typing would, so the page's input handlers run.
    static bool type_into(WebDriverSession& s, const std::string& selector, const std::string& text) {
        // The setter must belong to the field's own kind: the one for inputs throws when called on
        // a textarea, and the other way round. The text replaces what was there, so a caller may
        // repeat the call without doubling it. The result is false when no field matches or the
        // script gave no answer.
        auto v = s.execute("const f = document.querySelector(arguments[0]); if (!f) return false;"
                           " const proto = f instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
                           " Object.getOwnPropertyDescriptor(proto, 'value').set.call(f, arguments[1]);"
                           " f.dispatchEvent(new Event('input', {bubbles: true})); return true;",
                           json::array({selector, text}));
        return v && v->is_boolean() && v->get<bool>();
    }

    // The body of the engine's latest finished chat request (null until one is noted).
    json noted_request() const {
        std::ifstream in(notes() / "chat-request.json", std::ios::binary);
        if (!in) return nullptr;
        // With exceptions off, a half-written file gives a discarded value instead of a throw.
        // That is not an object either, so the caller's loop simply reads again.
        return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    }

    // The scripted engine's reply to its next chat request: put after the
    // replies already given, before those still waiting.
    // A long chat's summary is asked in as many parts as it takes; those not
    // asked for are taken out again with drop_unasked.
    void next_replies(const std::vector<std::string>& next) {
        // With two replies in the script and one already asked for, eight new ones go in at index
        // 1, ahead of the reply still waiting.
        auto [asked, replies] = script_replies();
        // The smaller of the two numbers is taken so that the position stays inside the list when
        // more requests have come than there are replies; the new ones then go at the end.
        replies.insert(replies.begin() + static_cast<std::ptrdiff_t>(std::min(asked, replies.size())), next.begin(), next.end());
        write_replies(replies);
    }
    void drop_unasked(const std::vector<std::string>& given) {
        // Replies already given stay where they are, because the engine's place in the script is
        // counted by them. If the summary took two of eight parts, the six others are removed
        // here.
        auto [asked, replies] = script_replies();
        // The index moves on only when nothing was erased, since after an erase the next reply has
        // slid into the same place. Replies are matched by their text, so any waiting reply with
        // the same words as a given one goes too.
        for (std::size_t i = asked; i < replies.size();)
            if (std::find(given.begin(), given.end(), replies[i]) != given.end())
                replies.erase(replies.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        write_replies(replies);
    }
    fs::path script() const { return work.path() / "engine-script.txt"; }
    // Both newlines belong to the separator, so a reply comes back from the file without a
    // trailing newline and equals the string that was written. A hold line inside a reply does not
    // match it and does not split the reply.
    static constexpr std::string_view separator = "\n---reply---\n";
    // Gives the number of requests made so far and the list of replies. The count comes from the
    // .json files kept beside the script, one for each request. That folder must exist by the time
    // of the call, as the directory iterator throws on a missing one.
    std::pair<std::size_t, std::vector<std::string>> script_replies() const {
        std::size_t asked = 0;
        for (const auto& entry : fs::directory_iterator(script().string() + ".requests"))
            if (entry.path().extension() == ".json") ++asked;
        std::ifstream in(script(), std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        std::vector<std::string> replies;
        // "Hello.\n---reply---\nHello.\n---reply---\n" is 38 characters: the first separator is
        // found at 6, the next reply starts at 6 + 13 = 19, and after the second the position is
        // 38 and the loop ends. The closing separator thus adds no empty reply, while a last reply
        // without one is still kept.
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find(separator, at);
            replies.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + separator.size();
        }
        return {asked, replies};
    }
    void write_replies(const std::vector<std::string>& replies) const {
        // The file is emptied and written again in place while the engine runs, so this belongs
        // between requests, when no reply is being read.
        std::ofstream out(script(), std::ios::binary | std::ios::trunc);
        // A separator follows the last reply too, so text appended to the file later begins a new
        // reply and does not run on into the old one.
        for (const auto& r : replies) out << r << separator;
    }

    // home is the app's data home and work holds the test's own files. As members of the fixture
    // both outlive the session, which is a local of the test body, so the folders are still there
    // while the app shuts down.
    TempDir home;
    TempDir work;
    // Empty until app has run; seed_long_chat and the agent row steps use them.
    std::string tested, untested;
};

TEST_F(ChatExtrasWalk, PicturesTheLongChatNoticeAndTheAgentRowInEnglishAndArabic) {
    // app finishes its imports and settings before the session exists, so the app's first start
    // already sees both models and the finished onboarding.
    WebDriverSession s(app());
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    // Seeded once and used in both rounds. Summarising opens a new chat and leaves this one as it
    // was, so the notice can be met again in Arabic.
    const std::string long_chat = seed_long_chat();
    ASSERT_FALSE(long_chat.empty());

    for (const Words& w : {Words{"en", "Making the picture…", "Marked by Tolvar", "Saved to saved-fox.png.", "Tolvar couldn't make that picture.",
                                 "Summarise and continue", "Agent mode needs a model that passed the tool test. Pick another model.",
                                 "Switch to ", "This chat could not be summarised. Start a new chat to go on.",
                                 "Writing the summary… This can take a minute.",
                                 "This message is too long for this model: it takes about ", "message.txt",
                                 "No model is loaded on this device to write the summary. Load one, then try again."},
                           Words{"ar", "جارٍ صنع الصورة…", "عليها علامة Tolvar", "حُفظت في saved-fox.png.", "لم يتمكن Tolvar من صنع تلك الصورة.",
                                 "لخّص وتابع", "يحتاج وضع الوكيل إلى نموذج اجتاز اختبار الأدوات. اختر نموذجًا آخر.", "انتقل إلى ",
                                 "تعذّر تلخيص هذه المحادثة. ابدأ محادثة جديدة للمتابعة.", "جارٍ كتابة الملخص… قد يستغرق ذلك دقيقة.",
                                 "هذه الرسالة أطول مما يستطيع هذا النموذج قراءته: تأخذ نحو ", "رسالة.txt",
                                 "لا يوجد نموذج محمَّل على هذا الجهاز لكتابة الملخص. حمِّل نموذجًا ثم حاول مرة أخرى."}}) {
        SCOPED_TRACE(w.lang);
        // With the file of the last round still there the program would finish at once, and the
        // "making" sentence could be gone before it is looked for. Removing a file that does not
        // exist is no error, so the first round passes here too.
        fs::remove(go());
        // Without this a save that wrote nothing would leave the last round's picture in place to
        // be compared.
        fs::remove(work.path() / "saved-fox.png");
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=screen-chat]')", 30s));

        // A picture: the dialog works while the program runs, then the card shows it.
        const std::string chat = open_chat(s, json::object());
        ASSERT_FALSE(chat.empty());
        // The plus menu opens the dialog, and so does the attach tray.
        ASSERT_TRUE(click(s, "[data-testid=composer-plus-btn]"));
        // Each round takes one of the two ways in: English goes straight from the plus menu,
        // Arabic through the attach tray. The wait for the dialog then also checks that the tray
        // has closed.
        const std::string entry = w.lang == "en" ? "plus-make-picture" : "attach-make-picture";
        if (w.lang != "en") {
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=plus-attach]')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=plus-attach]"));
        }
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=" + entry + "]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=" + entry + "]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=picture-dialog]') && !document.querySelector('[data-testid=attach-tray]')", 5s));
        ASSERT_TRUE(type_prompt(s, "A red fox in the snow"));
        ASSERT_TRUE(click(s, "[data-testid=picture-make]"));
        // A dumped JSON string is also a valid JavaScript literal, so quotes and other special
        // characters in the sentence need no further care. The sentence stays up until the go file
        // is written, so the screenshot has to come before that.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=picture-making]')?.textContent === " + json(w.making).dump(), 10s))
            << text_of(s, "[data-testid=picture-dialog]");
        shot(s, "picture-making-" + w.lang);
        std::ofstream(go()) << "go";
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=picture-dialog]')"
                               " && document.querySelector('[data-testid=message-assistant] [data-testid=picture-image]')?.naturalWidth === 192", 30s))
            << text_of(s, "[data-testid=picture-dialog]") << text_of(s, "[data-testid=message-list]");
        EXPECT_EQ(text_of(s, "[data-testid=picture-card] [data-testid=picture-marked]"), w.marked);
        // The caption is the stored file's own name, so it serves below to find the picture on
        // disk.
        const std::string label = text_of(s, "[data-testid=picture-card] figcaption");
        EXPECT_TRUE(label.starts_with("pic-") && label.ends_with(".png")) << label;
        shot(s, "picture-done-" + w.lang);

        // Saving writes the stored, marked picture byte for byte.
        ASSERT_TRUE(click(s, "[data-testid=picture-save]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=picture-note]')?.textContent === " + json(w.saved).dump(), 10s))
            << text_of(s, "[data-testid=picture-card]");
        const fs::path stored = data() / "pictures" / label;
        ASSERT_TRUE(fs::is_regular_file(stored)) << stored;
        EXPECT_EQ(bytes_of(work.path() / "saved-fox.png"), bytes_of(stored));
        EXPECT_NE(bytes_of(stored), bytes_of(work.path() / "made.png")) << "the stored picture carries its marks";

        // Filling an area: a drag over the source marks it, and the filled
        // picture joins the chat as a second card.
        ASSERT_TRUE(click(s, "[data-testid=picture-fill]"));
        // The box is measured only after the picture has loaded, since before that the image would
        // not yet have its real size on the page.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=picture-dialog] [data-testid=picture-image]')?.naturalWidth === 192", 10s));
        auto box = s.execute("const r = document.querySelector('[data-testid=picture-dialog] [data-testid=picture-image]').getBoundingClientRect();"
                             " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];");
        ASSERT_TRUE(box && box->is_array() && box->size() == 4) << (box ? box->dump() : "");
        const int left = (*box)[0], top = (*box)[1], width = (*box)[2], height = (*box)[3];
        // The drag runs from a quarter to three quarters of the picture both ways. Shown 384 wide
        // from x = 400, it goes from 496 to 688. Both the measured box and the viewport origin
        // count from the window's visible corner, so no scroll offset is added.
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                                                  {"actions", json::array({
                                                                      {{"type", "pointerMove"}, {"x", left + width / 4}, {"y", top + height / 4}, {"origin", "viewport"}},
                                                                      {{"type", "pointerDown"}, {"button", 0}},
                                                                      {{"type", "pointerMove"}, {"x", left + width * 3 / 4}, {"y", top + height * 3 / 4}, {"origin", "viewport"}},
                                                                      {{"type", "pointerUp"}, {"button", 0}},
                                                                  })}}})}});
        // An area wider than 10 pixels shows that the movement was taken as a drag and not as a
        // click.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=picture-region]')?.getBoundingClientRect().width > 10", 5s));
        ASSERT_TRUE(type_prompt(s, "A blue scarf"));
        shot(s, "picture-fill-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=picture-make]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=picture-dialog]')"
                               " && document.querySelectorAll('[data-testid=message-assistant] [data-testid=picture-card]').length === 2", 30s))
            << text_of(s, "[data-testid=picture-dialog]");

        // A refused picture: the sentence in the dialog, no new message.
        ASSERT_TRUE(click(s, "[data-testid=composer-plus-btn]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=plus-make-picture]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=plus-make-picture]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=picture-dialog]')", 5s));
        ASSERT_TRUE(type_prompt(s, "please refuse this one"));
        ASSERT_TRUE(click(s, "[data-testid=picture-make]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=picture-error]')?.textContent === " + json(w.failed).dump()
                               + " && !document.querySelector('[data-testid=picture-make]').disabled", 15s))
            << text_of(s, "[data-testid=picture-dialog]");
        shot(s, "picture-error-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=picture-cancel]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=picture-dialog]')"
                               " && document.activeElement?.dataset.testid === 'composer-plus-btn'", 5s))
            << "the focus goes back to the plus button";
        // The value given for a missing answer is chosen to fail the check: 0 here, where 2 is
        // expected, and true further down where false is expected. A broken session thus cannot
        // pass as a good result.
        EXPECT_EQ(s.execute("return document.querySelectorAll('[data-testid=picture-card]').length;").value_or(json(0)), json(2));

        // The long chat's notice with its button.
        s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", json::array({long_chat}));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=context-notice] [data-testid=context-compact]:not([disabled])')", 30s))
            << call_bridge(s, "chat_context_usage", {{"threadId", long_chat}, {"draft", ""}}).dump();
        EXPECT_EQ(text_of(s, "[data-testid=context-compact]"), w.compact);
        shot(s, "long-chat-compact-" + w.lang);

        // With no model ready the summary cannot be written: the offer gives
        // way to that sentence, the reason behind Details.
        ASSERT_TRUE(call_bridge(s, "engine_unload", json::object()).contains("ok"));
        ASSERT_TRUE(click(s, "[data-testid=context-compact]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=context-summary-failed]')?.textContent === " + json(w.summary_failed).dump(), 30s))
            << text_of(s, "[data-testid=context-notice]");
        EXPECT_EQ(s.execute("return !!document.querySelector('[data-testid=context-compact]');").value_or(json(true)), json(false))
            << "the same offer is not made again";
        ASSERT_TRUE(click(s, "[data-testid=context-summary-details]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=context-summary-reason]')?.textContent === " + json(w.no_model).dump(), 5s))
            << text_of(s, "[data-testid=context-notice]");
        shot(s, "long-chat-summary-failed-" + w.lang);

        // With the model loaded the notice says the summary is being written
        // until it is, and the new chat opens on it.
        ASSERT_TRUE(call_bridge(s, "engine_load", {{"modelId", tested}}).contains("ok"));
        // One file for each language, so the one written in the English round does not release the
        // Arabic summary early.
        const fs::path summary_go = work.path() / ("summary-go-" + w.lang);
        const std::string summary = R"({"summary": "The harbour log. Tides come twice a day."})";
        std::vector<std::string> parts(8, summary);
        // The first reply stops in the middle of its JSON until the test writes the go file, which
        // keeps the "writing" state on the page long enough to check. Both halves together read
        // the same as the other seven parts.
        parts.front() = R"({"summary": "The harbour log.)" "\n---hold " + summary_go.string() + "---\n" R"( Tides come twice a day."})";
        next_replies(parts);
        // The failed offer was withdrawn on the page shown so far. Loading the chat anew brings
        // the button back, now with a model ready.
        s.execute("window.__old = true; location.hash = '#/chat/' + encodeURIComponent(arguments[0]); location.reload(); return true;",
                  json::array({long_chat}));
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=context-notice] [data-testid=context-compact]:not([disabled])')", 30s));
        ASSERT_TRUE(click(s, "[data-testid=context-compact]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=context-summarising]')?.textContent === " + json(w.summary_writing).dump(), 30s))
            << text_of(s, "[data-testid=context-notice]");
        // Text in the field matters here: with an empty one, a disabled Send would say nothing
        // about the summary.
        ASSERT_TRUE(type_into(s, "#composer-message", "Anything new?"));
        // False comes out only when the offer is gone and a Send button is there and disabled. A
        // missing button makes the optional chain undefined, its negation true, and so fails the
        // check.
        EXPECT_EQ(s.execute("return !!document.querySelector('[data-testid=context-compact]') || !document.querySelector('[data-testid=composer-send]')?.matches(':disabled, [aria-disabled=true]');")
                      .value_or(json(true)), json(false)) << "nothing is sent while the summary is written";
        shot(s, "long-chat-summarising-" + w.lang);
        std::ofstream(summary_go) << "go";
        ASSERT_TRUE(s.wait_for("return location.hash !== '#/chat/' + encodeURIComponent(" + json(long_chat).dump() + ") &&"
                               " (document.querySelector('[data-testid=message-assistant] [data-testid=message-content]')?.textContent ?? '')"
                               ".includes('The harbour log. Tides come twice a day.')", 30s))
            << text_of(s, "[data-testid=message-list]");
        EXPECT_EQ(s.execute("return !!document.querySelector('[data-testid=context-summarising]');").value_or(json(true)), json(false));
        shot(s, "long-chat-summarised-" + w.lang);
        // Summary parts left in the script would be given to later requests, and the preset step
        // below expects "Hello." as its answer.
        drop_unasked(parts);

        // A question too long for the model: said with both counts, and
        // offered shortened or as a file instead of a retry.
        open_chat(s, json::object());
        // The start is 10 characters and each addition 28, so the loop runs 322 times and stops at
        // 10 + 322 × 28 = 9026.
        std::string pasted = "PASTED-LOG";
        while (pasted.size() < 9000) pasted += " tide rows east of the quay,";
        // While it sits in the new chat's field, counted past what the
        // model can take, the chat itself is not long: no notice says so.
        const std::string counted_long = "const u = window.__tolvarTest.contextUsage();"
                                         " return !!u && typeof u.history === 'number' && u.used >= 0.95 * u.budget;";
        // Each round gives the page up to a second to count the text and types it again if the
        // count is still short, for 15 seconds at most. The check after the loop decides whether
        // it worked.
        for (const auto until = std::chrono::steady_clock::now() + 15s;
             !s.wait_for(counted_long, 1s) && std::chrono::steady_clock::now() < until;)
            ASSERT_TRUE(type_into(s, "#composer-message", pasted));
        ASSERT_TRUE(s.wait_for(counted_long, 1s)) << s.execute("return JSON.stringify(window.__tolvarTest.contextUsage());")->dump();
        EXPECT_EQ(s.execute("return !!document.querySelector('[data-testid=context-notice]');").value_or(json(true)), json(false))
            << text_of(s, "[data-testid=context-notice]");
        // The new chat's draft is restored once its page settles: typed
        // again until the field holds the paste and Send takes it.
        bool typed = false;
        for (const auto until = std::chrono::steady_clock::now() + 15s; !typed && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            // The click happens only in a poll that then returns true, which ends the wait, so the
            // question is sent once even though the script may run many times.
            ASSERT_TRUE(type_into(s, "#composer-message", pasted));
            // Checked and sent in one step, so no state of the page comes between.
            typed = s.wait_for("const send = document.querySelector('[data-testid=composer-send]:not([disabled]):not([aria-disabled=true])');"
                               " if (document.getElementById('composer-message')?.value !== " + json(pasted).dump() + " || !send) return false;"
                               " send.click(); return true;", 1s);
        }
        ASSERT_TRUE(typed) << text_of(s, "[data-testid=composer-send-slot]") << " / " << text_of(s, ".composer");
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=stream-error]')?.dataset.kind === 'message_too_long'", 60s))
            << text_of(s, "[data-testid=message-list]");
        // Only the beginning is compared, because the counts that follow depend on the model.
        const std::string said = text_of(s, "[data-testid=stream-error] p");
        EXPECT_TRUE(said.starts_with(w.too_long)) << said;
        EXPECT_EQ(s.execute("return document.querySelectorAll('[data-testid=stream-error-retry]').length;").value_or(json(1)), json(0));
        // Beside the refusal, in a chat that holds only the refused question,
        // once the page counts what the chat holds as the app does: no
        // long-chat notice.
        const std::string refused_chat = s.execute("return window.__tolvarTest.openThread();").value_or(json("")).get<std::string>();
        const std::string field = s.execute("return document.getElementById('composer-message')?.value ?? '';").value_or(json("")).get<std::string>();
        // Asked with the same thread and draft that the page has, so that the app's numbers can be
        // compared with the page's.
        const json answered = call_bridge(s, "chat_context_usage", {{"threadId", refused_chat}, {"draft", field}});
        const json now = answered.is_object() ? answered.value("ok", json::object()) : json::object();
        ASSERT_TRUE(now.contains("history")) << now.dump();
        // The paste alone filled at least 95 percent of the budget as a draft, so a history under
        // 80 percent means that the refused question is not counted in it.
        EXPECT_LT(now["history"].get<double>(), 0.8 * now["budget"].get<double>()) << now.dump();
        // The page's count may lag behind. Only when it equals the app's does a missing notice say
        // anything about the present state.
        ASSERT_TRUE(s.wait_for("const u = window.__tolvarTest.contextUsage(); return !!u && u.history === " + now["history"].dump() + ";", 15s))
            << s.execute("return JSON.stringify(window.__tolvarTest.contextUsage());")->dump() << " / " << now.dump();
        EXPECT_EQ(s.execute("return !!document.querySelector('[data-testid=context-notice]');").value_or(json(true)), json(false))
            << text_of(s, "[data-testid=context-notice]");
        shot(s, "too-long-question-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=too-long-shorten]"));
        ASSERT_TRUE(s.wait_for("return document.getElementById('composer-message')?.value === " + json(pasted).dump(), 10s))
            << "the question is opened for editing";
        // Leaving the edit brings back the refused question with its error, where the second
        // offer, sending it as a file, is then tried.
        ASSERT_TRUE(click(s, "[data-testid=composer-edit-cancel]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=message-error] [data-testid=too-long-attach]')", 10s))
            << text_of(s, "[data-testid=message-list]");
        ASSERT_TRUE(click(s, "[data-testid=message-error] [data-testid=too-long-attach]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=composer-file] .chip-name')?.textContent === " + json(w.file_name).dump(), 10s))
            << text_of(s, "[data-testid=composer-files]");
        shot(s, "too-long-as-file-" + w.lang);
        // Takes the file out of the message field again, so it is not left waiting there when the
        // walk moves on.
        ASSERT_TRUE(click(s, "[data-testid=composer-file-remove]"));

        // A reply preset and the chat's temperature, both chosen in the window,
        // go with the next message: the instruction joins the question and
        // the number replaces the model's own in the engine's request.
        if (w.lang == "en") {
            // This part runs in English only, as the chip's text is compared with an English
            // sentence that has no counterpart in the word list.
            const std::string asked = open_chat(s, json::object());
            ASSERT_FALSE(asked.empty());
            ASSERT_TRUE(click(s, "[data-testid=preset-chip]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=preset-new]')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=preset-new]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=preset-name]')", 5s));
            ASSERT_TRUE(type_into(s, "[data-testid=preset-name]", "Tidal"));
            ASSERT_TRUE(type_into(s, "[data-testid=preset-instruction]", "Answer with the tide times only."));
            ASSERT_TRUE(click(s, "[data-testid=preset-save]"));
            ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=preset-chip]')?.textContent === 'Preset: Tidal'", 5s))
                << text_of(s, "[data-testid=preset-refused]");
            ASSERT_TRUE(click(s, "[data-testid=chat-options]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-settings-toggle]')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=chat-settings-toggle]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chat-setting-temperature]')", 5s));
            ASSERT_TRUE(type_into(s, "[data-testid=chat-setting-temperature]", "0.3"));
            ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-settings-save]').matches(':disabled, [aria-disabled=true]')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=chat-settings-save]"));
            ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-settings]')", 5s))
                << text_of(s, "[data-testid=chat-settings]");
            // The script is read at each request: one more reply for this one.
            std::ofstream(work.path() / "engine-script.txt", std::ios::app) << "Hello.\n---reply---\n";
            ASSERT_TRUE(type_into(s, "#composer-message", "When is high water?"));
            ASSERT_TRUE(click(s, "[data-testid=composer-send]"));
            ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                                   " document.querySelector('[data-testid=message-assistant] [data-testid=message-content]')?.textContent.trim() === 'Hello.'", 60s))
                << s.execute("return document.querySelector('[data-testid=message-list]')?.innerHTML ?? '';").value_or(json()).dump();
            json body = nullptr;
            // The note may appear a little after the reply is on the page, so it is read every 50
            // milliseconds for up to 10 seconds, until it parses as an object.
            for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
                body = noted_request();
                if (body.is_object()) break;
            }
            ASSERT_TRUE(body.is_object() && body["messages"].is_array() && !body["messages"].empty()) << body;
            const json& question = body["messages"].back();
            EXPECT_EQ(question.value("role", ""), "user") << body;
            // Content may be plain text or a list of parts. Dumping the second kind lets the same
            // searches work on both.
            const std::string content = question["content"].is_string() ? question["content"].get<std::string>() : question["content"].dump();
            EXPECT_NE(content.find("When is high water?"), std::string::npos) << content;
            EXPECT_NE(content.find("Answer with the tide times only."), std::string::npos) << content;
            ASSERT_TRUE(body["temperature"].is_number()) << body;
            // Compared with a small tolerance, since the number passes through text and possibly a
            // narrower type on its way to the engine.
            EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
            shot(s, "chat-preset-sent-en");
            ASSERT_TRUE(click(s, "[data-testid=preset-chip]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=preset-none]')", 5s));
            // Back to no preset, so that the steps after this one begin without the added
            // instruction.
            ASSERT_TRUE(click(s, "[data-testid=preset-none]"));
        }

        // The agent row: a chat on the untested model offers the tested one.
        open_chat(s, {{"modelRef", {{"provider", "local"}, {"model", untested}}}});
        ASSERT_TRUE(open_more(s));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=more-agent-use]')", 10s)) << text_of(s, "[data-testid=chat-more-sheet]");
        // Until the model is changed the switch must be there but disabled. Pressing the offer
        // only changes the model; turning agent mode on is a separate click further down.
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=more-agent-switch] input').disabled;").value_or(json(false)), json(true));
        EXPECT_NE(text_of(s, "[data-testid=more-agent-switch]").find(w.not_tested), std::string::npos) << text_of(s, "[data-testid=more-agent]");
        EXPECT_TRUE(text_of(s, "[data-testid=more-agent-use]").starts_with(w.switch_to)) << text_of(s, "[data-testid=more-agent-use]");
        shot(s, "agent-row-switch-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=more-agent-use]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=more-agent-use]')"
                               " && !document.querySelector('[data-testid=more-agent-switch] input').disabled", 10s))
            << text_of(s, "[data-testid=more-agent]");
        ASSERT_TRUE(click(s, "[data-testid=more-agent-switch] input"));
        // The toggle outside the sheet must show the same state, which proves that the switch
        // reached the chat and did not just change its own look.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=agent-toggle]')?.getAttribute('aria-pressed') === 'true'", 5s));
        shot(s, "agent-row-on-" + w.lang);
        // The sheet is closed so that the next round does not start with it open over the chat.
        ASSERT_TRUE(click(s, "[data-testid=chat-more-close]"));
    }
}

}  // namespace
}  // namespace tolvar::testing::chat_extras_walk
