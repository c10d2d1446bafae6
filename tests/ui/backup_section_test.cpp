// The backup section of the real app under Xvfb, over WebDriver, in English
// and Arabic: the everything export of four chats, a memory export to a
// picked folder, a restore of that file after one chat was deleted (one
// chat back, three already here), an everything export held between two
// parts by a test gate and then cancelled, a folder path that is a file, and
// a restore of a file that is no archive, which offers another file only.
// The restored chat's question shows its file and its picture as not on this
// device, the archive having left them out. Each state leaves a screenshot
// under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "app_process.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::backup_walk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

bool click_id(WebDriverSession& s, const std::string& testid) { return click(s, "[data-testid=" + testid + "]"); }

std::string text_id(WebDriverSession& s, const std::string& testid) {
    auto v = s.execute("return document.querySelector(`[data-testid=${arguments[0]}]`)?.textContent ?? '';", {testid});
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool has_text(WebDriverSession& s, const std::string& testid, const std::string& want, std::chrono::seconds limit = 20s) {
    return s.wait_for("return document.querySelector('[data-testid=" + testid + "]')?.textContent === " + json(want).dump(), limit);
}

// Types the everything export's folder as its input handler sees it, and
// waits for the cloud check to end with the start enabled.
bool type_folder(WebDriverSession& s, const std::string& folder) {
    s.execute("const e = document.getElementById('backup-folder'); e.value = arguments[0];"
              " e.dispatchEvent(new Event('input', { bubbles: true })); return true;", {folder});
    return s.wait_for("const b = document.querySelector('[data-testid=backup-start]');"
                      " return !document.querySelector('[data-testid=backup-checking]') && !!b && !b.disabled;", 10s);
}


// The date the app names its export after (UTC).
std::string utc_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
    return out;
}

struct Words {
    std::string lang, restored, already, writing_pattern, cancelled, error, missing, not_archive, choose_another;
};

TEST(BackupSection, ExportRestoreProgressAndErrorsInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    TempDir files;
    TempDir gate;
    const fs::path everything = files.path() / "everything";
    const fs::path memory_out = files.path() / "memory-out";
    const fs::path not_a_folder = files.path() / "notes.txt";
    fs::create_directories(memory_out);
    std::ofstream(not_a_folder) << "a file, not a folder\n";
    const std::string archive_name = "tolvar-everything-" + utc_date() + ".zip";

    auto options = options_with_data_home(home.path());
    options.env["TOLVAR_TEST_PICK"] = (everything / archive_name).string();
    options.env["TOLVAR_TEST_PICK_FOLDER"] = memory_out.string();
    // Every everything export stops between its parts while "go" is missing;
    // it is there for all but the one held below.
    options.env["TOLVAR_GATE_AT"] = "backup::export::between_parts";
    options.env["TOLVAR_GATE_DIR"] = gate.path().string();
    options.env["TOLVAR_GATE_TIMEOUT_MS"] = "60000";
    open_gate(gate.path());
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));

    std::vector<std::string> chats;
    for (int i = 0; i < 4; ++i) {
        auto made = call_bridge(s, "chat_thread_create", json::object());
        ASSERT_TRUE(made.contains("ok")) << made;
        chats.push_back(made["ok"]["id"]);
    }
    // The chat that is restored below asks about a file and a picture, written
    // as a send stores them (the chat's latest message); the archive leaves their files out.
    const auto asked = run_tool(
        "chat append " + shell_quote((home.path() / "tolvar").string()) + " " + chats[3] + " user 'What is in these?' --attachments " +
        shell_quote(R"([{"id":"0a11","kind":"document","name":"notes.txt","bytes":5,"mime":"text/plain","path":"0a11/notes.txt"},)"
                    R"({"id":"0a12","kind":"image","name":"photo.png","bytes":9,"mime":"image/png","path":"0a12/photo.png"}])"));
    ASSERT_EQ(asked.status, 0) << asked.text;
    ASSERT_TRUE(go(s, "#/settings/export"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=export-ready-card]') &&"
                           " !!document.querySelector('[data-testid=restore-row]')", 20s));
    // The format tabs name what is written: two folders, neither encrypted.
    EXPECT_EQ(text_id(s, "export-format-full"), "Tolvar export folder");
    EXPECT_EQ(text_id(s, "export-format-markdown"), "Markdown folder");

    // The file the restores below read: four chats.
    ASSERT_TRUE(type_folder(s, everything.string()));
    ASSERT_TRUE(click_id(s, "backup-start"));
    ASSERT_TRUE(has_text(s, "backup-saved", "Saved to " + archive_name + "."));
    EXPECT_EQ(text_id(s, "backup-counts"), "0 memories, 4 chats, 0 commitments, 0 documents.");
    EXPECT_TRUE(has_text(s, "backup-attachments", "Attachment files left out: 2. Chats keep their names; restored, they show as missing.", 5s))
        << text_id(s, "backup-attachments");
    EXPECT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'backup-done'", 5s));
    ASSERT_TRUE(fs::is_regular_file(everything / archive_name));
    ASSERT_TRUE(click_id(s, "backup-done"));

    // The memories the memory export below counts.
    for (int i = 0; i < 120; ++i) {
        auto made = call_bridge(s, "memory_remember", {{"content", "Seeded note " + std::to_string(i)},
                                                        {"kind", "assertion"}, {"requestId", "seed-" + std::to_string(i)}});
        ASSERT_TRUE(made.contains("ok")) << made;
    }

    for (const Words& w : {Words{"en", "Restored 1 chat on this device.", "3 items in this backup were already on this device and were kept as they are.",
                                 "^Writing your file: \\d+ of \\d+ parts…$", "The export was cancelled. Nothing was saved.",
                                 "Nothing was saved: a storage error occurred (Tolvar could not write to that folder. Pick another folder and try again.).",
                                 "Not on this device",
                                 "This file is not a Tolvar backup, so nothing was restored. Choose the .zip file a Tolvar export made.",
                                 "Choose another file"},
                           Words{"ar", "استُعيد 1 محادثة على هذا الجهاز.", "عناصر هذه النسخة الاحتياطية الموجودة على هذا الجهاز بقيت كما هي: 3.",
                                 "^جارٍ كتابة ملفك: \\d+ من \\d+ أجزاء…$", "أُلغي التصدير. لم يُحفظ شيء.",
                                 "لم يُحفظ شيء: حدث خطأ في التخزين (Tolvar could not write to that folder. Pick another folder and try again.).",
                                 "غير موجود على هذا الجهاز",
                                 "هذا الملف ليس نسخة احتياطية من Tolvar، لذا لم يُستعد شيء. اختر ملف \u2066.zip\u2069 الذي أنشأه تصدير من Tolvar.",
                                 "اختر ملفًا آخر"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(language(s, w.lang));

        // The memory export to the picked folder.
        ASSERT_TRUE(click_id(s, "export-choose"));
        ASSERT_TRUE(s.wait_for("const b = document.querySelector('[data-testid=export-start]'); return !!b && !b.disabled;", 10s));
        EXPECT_EQ(s.execute("return document.getElementById('export-folder').value;").value_or(json()), json(memory_out.string()));
        ASSERT_TRUE(click_id(s, "export-start"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=export-success]')", 30s));
        if (w.lang == "en") {
            EXPECT_EQ(text_id(s, "export-counts"), "120 memories, 120 versions, 0 documents, 0 commitments.");
        }
        shot(s, "backup-memory-done-" + w.lang);
        ASSERT_TRUE(click_id(s, "export-done"));

        // One chat gone since the backup: it comes back, the rest is already here.
        ASSERT_TRUE(call_bridge(s, "chat_thread_delete", {{"id", chats[3]}}).contains("ok"));
        ASSERT_TRUE(click_id(s, "restore-choose"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=restore-ready]')", 10s));
        EXPECT_NE(text_id(s, "restore-ready").find(archive_name), std::string::npos);
        ASSERT_TRUE(click_id(s, "restore-start"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=restore-success]')", 30s));
        EXPECT_EQ(text_id(s, "restore-result"), w.restored);
        EXPECT_EQ(text_id(s, "restore-skipped"), w.already);
        shot(s, "backup-restored-" + w.lang);
        ASSERT_TRUE(click_id(s, "restore-done"));

        // The restored question names its two files as missing: chips, not a broken picture.
        ASSERT_TRUE(go(s, "#/chat/" + chats[3]));
        const bool missing = s.wait_for(
            "const c = [...document.querySelectorAll('[data-testid=message-file]')];"
            " return c.length === 2 && c.every((e) => e.dataset.missing === 'true' && e.textContent.includes(" + json(w.missing).dump() + "));",
            20s);
        EXPECT_TRUE(missing) << s.execute("return document.querySelector('[data-testid=screen-chat]')?.textContent ?? '';").value_or(json()).dump();
        EXPECT_EQ(s.execute("return [...document.querySelectorAll('[data-testid=message-file] .chip-name')].map((e) => e.textContent).join(',') +"
                            " ' ' + document.querySelectorAll('[data-testid=picture-card]').length;").value_or(json()),
                  json("notes.txt,photo.png 0"));
        shot(s, "backup-restored-chat-" + w.lang);
        ASSERT_TRUE(go(s, "#/settings/export"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=restore-row]')", 20s));

        // The export held after its first part, with its progress shown; the
        // gate opens only once the app has the cancel, which then lands
        // before the next part.
        const fs::path slow = files.path() / ("slow-" + w.lang);
        fs::create_directories(slow);
        const fs::path part = slow / (archive_name + ".part");
        fs::remove_all(gate.path());
        fs::create_directories(gate.path());
        ASSERT_TRUE(type_folder(s, slow.string()));
        ASSERT_TRUE(click_id(s, "backup-start"));
        const bool held = gate_entered(gate.path(), 30s);
        EXPECT_TRUE(held);
        const bool writing = s.wait_for("const t = document.querySelector('[data-testid=backup-writing]')?.textContent ?? '';"
                                        " return new RegExp(" + json(w.writing_pattern).dump() + ").test(t);", 30s);
        EXPECT_TRUE(writing) << text_id(s, "backup-writing");
        if (writing) shot(s, "backup-writing-" + w.lang);
        if (held) {
            EXPECT_TRUE(fs::is_regular_file(part));
        }
        ASSERT_TRUE(count_answers(s, "backup_export_cancel"));
        EXPECT_TRUE(click_id(s, "backup-cancel"));
        EXPECT_TRUE(s.wait_for("return window.__answered.backup_export_cancel === 1", 10s));
        open_gate(gate.path());
        EXPECT_TRUE(has_text(s, "backup-cancelled", w.cancelled, 30s)) << text_id(s, "backup-row");
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(slow / archive_name));

        // A folder path that names a file.
        ASSERT_TRUE(type_folder(s, not_a_folder.string()));
        ASSERT_TRUE(click_id(s, "backup-start"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=backup-error-text]')", 20s));
        EXPECT_EQ(text_id(s, "backup-error-text"), w.error);
        shot(s, "backup-error-" + w.lang);
        ASSERT_TRUE(click_id(s, "backup-retry"));
        s.execute("const e = document.getElementById('backup-folder'); e.value = '';"
                  " e.dispatchEvent(new Event('input', { bubbles: true })); return true;");

        // The picked file overwritten with words: no archive, so the page says
        // so and offers another file, never Try again.
        const fs::path picked = everything / archive_name;
        const std::string kept = read_file(picked);
        write_file(picked, "these are notes, not an archive\n");
        ASSERT_TRUE(click_id(s, "restore-choose"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=restore-ready]')", 10s));
        ASSERT_TRUE(click_id(s, "restore-start"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=restore-error-text]')", 30s));
        EXPECT_EQ(text_id(s, "restore-error-text"), w.not_archive);
        EXPECT_EQ(text_id(s, "restore-choose"), w.choose_another);
        EXPECT_EQ(s.execute("return !!document.querySelector('[data-testid=restore-retry]');").value_or(json()), json(false));
        shot(s, "backup-restore-unreadable-" + w.lang);
        write_file(picked, kept);
        ASSERT_TRUE(click_id(s, "restore-choose"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=restore-ready]')", 10s));
        ASSERT_TRUE(click_id(s, "restore-cancel"));
    }
}

// Types text key by key into the focused element, as a person types it
// (the characters here are all ASCII); false when the driver refused it.
bool type_keys(WebDriverSession& s, const std::string& text) {
    json list = json::array();
    for (char c : text) {
        list.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
        list.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
    }
    return s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}}).status == 200;
}

// Export pressed the moment the folder is typed: the file goes to the folder
// the field shows, and a folder a file-sync app syncs says so instead.
TEST(BackupSection, ExportRightAfterTypingUsesTheTypedFolderOrSaysWhyNot) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    TempDir files;
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    ASSERT_TRUE(call_bridge(s, "chat_thread_create", json::object()).contains("ok"));
    ASSERT_TRUE(go(s, "#/settings/export"));
    ASSERT_TRUE(s.wait_for("return !!document.getElementById('backup-folder')", 20s));
    const std::string archive_name = "tolvar-everything-" + utc_date() + ".zip";

    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(language(s, lang));
        const fs::path typed = files.path() / ("typed-" + lang);
        // Export stays where it is while the folder check's line comes and goes.
        // Where it stands is read once the page's fonts are in: the Arabic
        // face arrives a moment after the first Arabic words are drawn, and
        // on a loaded machine its lines came in the middle of the typing.
        ASSERT_TRUE(s.wait_for("if (document.fonts.status !== 'loaded') return false;"
                               " window.__before = Math.round(document.querySelector('[data-testid=backup-start]').getBoundingClientRect().top);"
                               " return true;", step_limit));
        const auto before = s.execute("return window.__before;").value_or(json());
        // Every change of the page while the check's line shows notes where Export is.
        ASSERT_TRUE(s.wait_for("window.__tops = []; const shown = () => document.querySelector('[data-testid=backup-checking]');"
                               " window.__watch?.disconnect(); window.__watch = new MutationObserver(() => { if (shown())"
                               " window.__tops.push(Math.round(document.querySelector('[data-testid=backup-start]').getBoundingClientRect().top)); });"
                               " window.__watch.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});"
                               " return true;", step_limit));
        ASSERT_TRUE(s.wait_for("const e = document.getElementById('backup-folder'); e.focus(); return document.activeElement === e;", step_limit));
        ASSERT_TRUE(type_keys(s, typed.string()));
        ASSERT_TRUE(s.wait_for("return window.__tops.length > 0", step_limit)) << "the folder check never showed";
        EXPECT_EQ(s.execute("return [...new Set(window.__tops)];").value_or(json()), json::array({before}))
            << "Export moved while the folder check ran";
        ASSERT_TRUE(click_id(s, "backup-start"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=backup-saved]')", 30s)) << text_id(s, "backup-error-text");
        EXPECT_TRUE(fs::is_regular_file(typed / archive_name));
        ASSERT_TRUE(click_id(s, "backup-done"));

        // A synced folder: the warning, and nothing written there.
        const fs::path synced = files.path() / ("Dropbox-" + lang);
        ASSERT_TRUE(s.wait_for("const e = document.getElementById('backup-folder'); e.focus(); return document.activeElement === e;", step_limit));
        ASSERT_TRUE(type_keys(s, synced.string()));
        ASSERT_TRUE(click_id(s, "backup-start"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=backup-cloud]')", 20s));
        EXPECT_EQ(script_when(s, "return document.getElementById('backup-folder').value;", synced.string()), synced.string());
        EXPECT_FALSE(fs::exists(synced / archive_name));
        // The path reads left to right inside the Arabic sentence.
        const std::string shown = text_id(s, "backup-cloud");
        EXPECT_NE(shown.find(lang == "ar" ? "\u2066" + synced.string() + "\u2069" : synced.string()), std::string::npos) << shown;
        shot(s, "backup-typed-synced-" + lang);
        ASSERT_TRUE(click_id(s, "backup-cloud-another"));
        ASSERT_TRUE(s.wait_for("return document.getElementById('backup-folder').value === ''", 10s));
    }
}

}  // namespace
}  // namespace tolvar::testing::backup_walk
