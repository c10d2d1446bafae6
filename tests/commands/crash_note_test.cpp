// Crash notes in the real app after runs killed outright: the note offered,
// its text, a send to the fake crash-report server that fails, one that
// arrives and one the process refuses, the mail link handed to the opener,
// and declining.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include "commands/crash_note.h"
#include "feedback/ask.h"
#include "fixture.h"
#include "support/fake_hub.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

class CrashNotes : public RunningApp {
protected:
    void SetUp() override {
        RunningApp::SetUp();
        FakeHub& hub = shared_fake_hub();
        hub.set_untrusted_hosts({});
        hub.set_handler([status = status_](const HubRequest& r) {
            if (r.target == "/v1/crash-report") return json_reply("{}", status->load());
            return json_reply("{}", 404);
        });
        hub.clear_requests();
        fs::create_directories(bin.path());
        write_script(bin.path() / "xdg-open", "printf '%s' \"$1\" > " + (bin.path() / "opened.txt").string(), true);
    }

    std::map<std::string, std::string> env() const {
        return {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}};
    }

    // A run that ends without its clean-exit mark.
    void kill_run() {
        client.reset();
        app->signal(SIGKILL);
        ASSERT_TRUE(app->wait_exit(std::chrono::seconds(15)));
        app.reset();
    }

    std::vector<HubRequest> reports() {
        std::vector<HubRequest> out;
        for (auto& r : shared_fake_hub().requests())
            if (r.target == "/v1/crash-report") out.push_back(r);
        return out;
    }

    std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(500);
    TempDir bin;
};

TEST_F(CrashNotes, AKilledRunIsOfferedSentOnceAndAnswered) {
    start(env());
    EXPECT_TRUE(ok("crash_note_state").is_null()) << "a first start has nothing to tell";
    kill_run();
    start(env());
    kill_run();
    start(env());  // two runs ended uncleanly

    EXPECT_EQ(ok("crash_note_state"), (json::Value{{"version", "0.1.0"}, {"platform", "Linux"}, {"trigger", "stop"}}));
    const std::string text = ok("crash_note_preview", {{"note", "  it froze <b>twice</b>\n"}});
    EXPECT_TRUE(text.starts_with("Version: 0.1.0\nBuild: ")) << text;
    EXPECT_NE(text.find("\nPlatform: Linux"), std::string::npos) << text;
    // This machine's os-release name, when it has one, is on the platform line.
    if (auto release = read_file("/etc/os-release"); release.find("PRETTY_NAME=") != std::string::npos) {
        EXPECT_EQ(text.find("\nPlatform: Linux\n"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("\nExit reason: The system did not say why it stopped.\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nWhat happened (optional): it froze <b>twice</b>")) << text;

    // A text that is not exactly the current report sends and opens nothing.
    const json::Value note = "it froze <b>twice</b>";
    for (const std::string& seen : {std::string(), text.substr(0, text.size() - 1), text + "!"}) {
        EXPECT_EQ(ok("crash_note_send", {{"note", note}, {"text", seen}}),
                  (json::Value{{"sent", false}, {"nothingLeft", false}, {"changed", text}}));
        EXPECT_EQ(ok("crash_note_mail", {{"note", note}, {"text", seen}}),
                  (json::Value{{"url", ""}, {"opened", false}, {"changed", text}}));
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(fs::exists(bin.path() / "opened.txt"));

    auto mailed = ok("crash_note_mail", {{"note", note}, {"text", text}});
    EXPECT_EQ(mailed["opened"], true) << mailed;
    const std::string url = mailed["url"];
    EXPECT_TRUE(url.starts_with("mailto:")) << url;
    EXPECT_NE(url.find("?subject=Tolvar%20crash%20note&body=Version%3A%200.1.0%0A"), std::string::npos) << url;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(bin.path() / "opened.txt") != url && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(bin.path() / "opened.txt"), url) << "the opener got the link";
    EXPECT_EQ(ok("crash_note_state")["trigger"], "stop") << "mailing answers nothing";

    // The server fails: another try may help, and the note stays offered.
    EXPECT_EQ(ok("crash_note_send", {{"note", note}, {"text", text}}),
              (json::Value{{"sent", false}, {"nothingLeft", false}, {"changed", nullptr}}));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].method, "POST");
    EXPECT_EQ(reports()[0].host, "crash.tolvar.app");
    EXPECT_EQ(reports()[0].body, text);
    EXPECT_EQ(ok("crash_note_state")["trigger"], "stop");

    status_->store(202);
    EXPECT_EQ(ok("crash_note_send", {{"note", note}, {"text", text}}),
              (json::Value{{"sent", true}, {"nothingLeft", false}, {"changed", nullptr}}));
    EXPECT_EQ(reports().size(), 2u);
    // Answering the newest stop settles the older one with it.
    EXPECT_TRUE(ok("crash_note_state").is_null()) << "sent, nothing more offered";
    EXPECT_EQ(ok("crash_note_preview", {{"note", note}}), text)
        << "the report's facts are those of the first preview, though the log has grown since";
    EXPECT_TRUE(ok("crash_note_dont_send").is_null()) << "nothing to decline is no error";
    EXPECT_EQ(refused("crash_note_send", {{"note", note}, {"text", text}}),
              (json::Value{{"detail", "no crash note is waiting"}, {"kind", "storage_failure"}}));
    EXPECT_EQ(reports().size(), 2u) << "refused before any request";
    auto rows = ok("network_list", {{"purpose", "crash_report"}});
    EXPECT_EQ(rows.size(), 2u) << "each report that left has its ledger row: " << rows;

    EXPECT_TRUE(ok("feedback_note_screen", {{"screen", "settings"}}).is_null());
    EXPECT_EQ(refused("feedback_note_screen", {{"screen", "Settings"}}),
              (json::Value{{"detail", "that is not a screen this app counts"}, {"kind", "storage_failure"}}));
}

// The feedback draft and file: limits in characters, the preview that
// writes nothing but the draft, the file and its picture in the chosen
// folder, and a reset that empties the counted starts.
TEST_F(CrashNotes, FeedbackDraftsPreviewsSavesAndResetsCounts) {
    start(env());
    const auto too_long = refused("feedback_keep_draft", {{"question", std::string(2001, 'a')}});
    EXPECT_EQ(too_long.value("kind", ""), "too_long") << too_long;
    EXPECT_EQ(too_long.value("max_chars", 0), 2000) << too_long;
    EXPECT_EQ(too_long.value("actual_chars", 0), 2001) << too_long;

    const json::Value png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
    std::string accents;
    for (int i = 0; i < 2000; ++i) accents += "é";
    EXPECT_TRUE(ok("feedback_keep_draft", {{"question", accents}, {"taskChoice", "  Ask "}, {"screenshotPng", png}})
                    .is_null());
    const auto draft = ok("feedback_load_draft");
    EXPECT_EQ(draft["question"], accents);
    EXPECT_EQ(draft["task_choice"], "Ask");
    EXPECT_EQ(draft["screenshot_png"], png);

    struct Refusal {
        std::string_view command;
        json::Value args;
        json::Value answer;
    };
    const fs::path folder = work.path() / "Downloads";
    const std::vector<Refusal> refusals{
        {"feedback_keep_draft", {{"question", "q"}, {"taskChoice", "Nope"}},
         {{"detail", "that is not one of the task choices"}, {"kind", "storage_failure"}}},
        {"feedback_save", {{"destination", ""}, {"question", ""}, {"commit", false}}, {{"kind", "empty_content"}}},
        {"feedback_save", {{"destination", folder.string()}, {"question", "q"}, {"commit", true}},
         {{"detail", "choose a folder that already exists"}, {"kind", "storage_failure"}}},
    };
    for (const auto& r : refusals) EXPECT_EQ(refused(r.command, r.args), r.answer) << r.command << " " << r.answer;
    EXPECT_EQ(ok("feedback_load_draft")["question"], "q") << "refused drafts keep the one before; a save refused for its folder keeps its own";

    fs::create_directories(folder);
    const json::Value note{{"destination", ""}, {"question", "The ask screen was slow"}, {"screenshotPng", png},
                           {"commit", false}};
    const auto preview = ok("feedback_save", note);
    EXPECT_TRUE(preview["saved_path"].is_null());
    EXPECT_TRUE(preview["has_screenshot"].get<bool>());
    EXPECT_GE(preview["counts"]["app_start"].get<int>(), 1) << preview;
    EXPECT_EQ(preview["counts"].size(), 19u) << preview;
    const std::string lines = preview["preview"].get<std::string>();
    EXPECT_TRUE(lines.starts_with("Questions you asked: 0\nTimes Tolvar said it didn't know: 0\n")) << lines;
    EXPECT_NE(lines.find("\nTimes you opened Tolvar: "), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with("\nTimes you opened Settings: 0")) << lines;
    EXPECT_EQ(preview["closing"],
              "This file contains your numbers and what you typed just now. It does not contain anything Tolvar "
              "remembers. When you click Yes, it is saved to your Downloads folder \u2014 after that, sending it is up "
              "to you.");
    EXPECT_TRUE(fs::is_empty(folder)) << "a preview writes nothing";
    EXPECT_EQ(ok("feedback_load_draft")["question"], "The ask screen was slow") << "but the draft is kept";

    json::Value keep = note;
    keep["destination"] = folder.string();
    keep["commit"] = true;
    const auto saved = ok("feedback_save", keep);
    const fs::path file = saved.value("saved_path", "");
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_TRUE(file.filename().string().starts_with("tolvar-feedback-")) << file;
    EXPECT_EQ(file.extension(), ".json");
    const auto written = json::Value::parse(read_file(file));
    std::vector<std::string> members;
    for (const auto& [name, _] : written.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"schema", "app_version", "device_label", "generated_at", "counts",
                                                 "question", "screenshot"}));
    EXPECT_EQ(written["schema"], "tolvar-feedback/1");
    EXPECT_EQ(written["question"], "The ask screen was slow");
    EXPECT_EQ(written["generated_at"].get<std::string>().size(), 20u) << written["generated_at"];
    EXPECT_EQ(written["counts"].begin().key(), "abnormal_exit");
    const std::string label = ok("feedback_device_label").get<std::string>();
    EXPECT_TRUE(label.size() == 11 && label.starts_with("Tolvar-") &&
                label.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
        << label;
    EXPECT_EQ(written["device_label"], label);
    EXPECT_TRUE(ok("feedback_load_draft").is_null()) << "a saved note's draft goes";
    stop();
    {
        auto store = open_store();
        ASSERT_TRUE(store);
        // The audit trail keeps the numbers that went into the file, never its text.
        const auto summary = store->query_value<std::string>(
            "SELECT entity_id FROM audit_event WHERE action = 'feedback_saved' AND entity_type = 'feedback'");
        ASSERT_TRUE(summary && *summary);
        EXPECT_EQ(std::count(summary->value().begin(), summary->value().end(), ';'), 19) << summary->value();
        EXPECT_NE(summary->value().find(";abnormal_exit="), std::string::npos) << summary->value();
    }
    start(env());
    const std::string picture_name = saved.value("screenshot_file", "");
    EXPECT_EQ(picture_name, file.stem().string() + "-screenshot.png");
    EXPECT_EQ(written["screenshot"], picture_name);
    const std::string picture = read_file(folder / picture_name);
    EXPECT_EQ(json::Value(std::vector<std::uint8_t>(picture.begin(), picture.end())), png);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "no temporary file stays";
    const std::string first_text = read_file(file);
    const auto again = ok("feedback_save", keep);
    EXPECT_NE(again.value("saved_path", ""), file.string()) << "a second save keeps the first file";
    EXPECT_EQ(read_file(file), first_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4);

    EXPECT_TRUE(ok("feedback_reset_counts").is_null());
    const auto counted = ok("feedback_save", note)["counts"];
    EXPECT_EQ(counted["app_start"], 0) << counted;
    EXPECT_EQ(counted["days_used_total"], 0) << counted;
    stop();
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->query_value<std::int64_t>("SELECT COUNT(*) FROM feedback_app_start").value(), 0);
    EXPECT_EQ(store->query_value<std::int64_t>("SELECT COUNT(*) FROM feedback_baseline").value(), 1);
}

// The newest recorded question is the one an answer is marked wrong on; a
// repeated mark is no second mark.
TEST_F(CrashNotes, TheLatestQuestionIsReadAndMarkedWrong) {
    start(env());
    EXPECT_TRUE(ok("feedback_latest_ask").is_null()) << "nothing asked yet";
    EXPECT_EQ(refused("feedback_mark_wrong", {{"requestId", "nobody"}}),
              (json::Value{{"detail", "no question with that id"}, {"kind", "storage_failure"}}));
    stop();
    {
        auto store = open_store();
        ASSERT_TRUE(store);
        ASSERT_TRUE(tolvar::feedback::record_ask(*store, "when is the dentist?", false));
        ASSERT_TRUE(tolvar::feedback::record_ask(*store, "what do you know about me?", true));
    }
    start(env());
    const auto latest = ok("feedback_latest_ask");
    EXPECT_EQ(latest["abstained"], true) << latest;
    EXPECT_EQ(latest["marked_wrong"], false) << latest;
    const std::string id = latest.value("id", "");
    ASSERT_FALSE(id.empty()) << latest;
    EXPECT_TRUE(ok("feedback_mark_wrong", {{"requestId", id}}).is_null());
    EXPECT_TRUE(ok("feedback_mark_wrong", {{"requestId", id}}).is_null());
    EXPECT_EQ(ok("feedback_latest_ask"), (json::Value{{"id", id}, {"abstained", true}, {"marked_wrong", true}}));
    EXPECT_EQ(ok("feedback_save", {{"destination", ""}, {"question", "q"}, {"commit", false}})["counts"]["mark_wrong"],
              1);
    stop();
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->query_value<std::int64_t>("SELECT COUNT(*) FROM audit_event WHERE action = 'mark_wrong'").value(),
              1);
}

TEST_F(CrashNotes, WithTheOfferOffWaitingStopsAreAnsweredForGood) {
    start(env());
    kill_run();
    start(env());
    ASSERT_EQ(ok("crash_note_state")["trigger"], "stop");
    ASSERT_TRUE(ok("settings_set", {{"patch", {{"crashReportOffer", false}}}}).is_object());
    EXPECT_TRUE(ok("crash_note_state").is_null());
    ASSERT_TRUE(ok("settings_set", {{"patch", {{"crashReportOffer", true}}}}).is_object());
    EXPECT_TRUE(ok("crash_note_state").is_null()) << "switching the offer on brings no old stop back";
    EXPECT_TRUE(ok("crash_note_dont_send").is_null()) << "nothing to decline is no error";
}

// A process's threads, each "ID NAME" on a line of the text, as id → name.
std::map<std::string, std::string> threads_in(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (const auto space = line.find(' '); space != std::string::npos)
            out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

TEST_F(CrashNotes, ThePreviewProbesTheMachineOnTheBlockingPool) {
    // A stand-in GPU tool that notes the app's threads while the probe waits
    // for it. The probe's worker is a thread that was not there before, and
    // it carries the name of the thread that started it. Threads are told
    // apart by id, not counted: work of the start-up may start and end
    // threads of its own on the pool's threads meanwhile.
    const fs::path mark = bin.path() / "mark", snapshot = bin.path() / "threads.txt";
    write_script(bin.path() / "nvidia-smi",
                 fmt::format("if [ -e {0} ]; then for t in /proc/$PPID/task/*; do echo \"${{t##*/}} $(cat $t/comm)\"; done > {1}.tmp; "
                             "mv {1}.tmp {1}; rm -f {0}; fi",
                             mark.string(), snapshot.string()),
                 true);
    start(env());
    const auto before = threads_in([&] {
        std::string all;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", app->pid())))
            all += task.path().filename().string() + " " + read_file(task.path() / "comm");
        return all;
    }());
    write_file(mark, "");
    ASSERT_TRUE(ok("crash_note_preview", {{"note", ""}}).is_string());
    ASSERT_TRUE(fs::exists(snapshot)) << "the probe ran the GPU tool";
    std::vector<std::string> started;
    for (const auto& [id, name] : threads_in(read_file(snapshot)))
        if (!before.contains(id)) started.push_back(name);
    EXPECT_EQ(std::count(started.begin(), started.end(), "tolvar-ipc-task"), 0) << "no probe worker of a command task";
    EXPECT_GE(std::count(started.begin(), started.end(), "tolvar-blocking"), 1) << "the probe's worker";
}

TEST_F(CrashNotes, AStartThatCannotOpenTheStoreOffersARecoveryNote) {
    start(env());
    stop();
    {
        // Pages from the third on overwritten: the store no longer opens.
        std::fstream f(data() / "tolvar.sqlite3", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 * 2);
        f << std::string(4096 * 4, '\x5a');
    }
    auto report = launch(env());
    ASSERT_EQ(report["schema"]["kind"], "corrupted") << report;

    EXPECT_EQ(ok("crash_note_state")["trigger"], "recovery");
    const std::string text = ok("crash_note_preview", {{"note", ""}});
    EXPECT_NE(text.find("\nCodes: schema_corrupted\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExit reason: Tolvar did not finish starting.\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nWhat happened (optional):")) << text;
    EXPECT_TRUE(ok("crash_note_dont_send").is_null());
    EXPECT_EQ(ok("crash_note_state")["trigger"], "recovery") << "a recovery note is never recorded as answered";

    // Nothing leaves without its ledger row, and the ledger is in the closed
    // store: the note can only be mailed.
    status_->store(200);
    EXPECT_EQ(ok("crash_note_send", {{"note", ""}, {"text", text}}),
              (json::Value{{"sent", false}, {"nothingLeft", true}, {"changed", nullptr}}));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(ok("crash_note_mail", {{"note", ""}, {"text", text}})["opened"], true);
}

TEST(CrashNoteFacts, BlockedStartsGiveTheirCodeAndBuildWordsTheirForm) {
    using namespace tolvar::commands::crash_note;
    using Kind = schema::SchemaOutcome::Kind;
    startup::StartupReport report;
    report.starting = true;
    report.lock_unavailable = true;
    EXPECT_TRUE(startup_codes(report).empty()) << "nothing is known while the checks run";
    EXPECT_FALSE(startup_blocked(report));
    report.starting = false;
    EXPECT_EQ(startup_codes(report), std::vector<std::string>{"lock_unavailable"});
    EXPECT_TRUE(startup_blocked(report));
    report.lock_unavailable = false;
    EXPECT_TRUE(startup_codes(report).empty()) << "no store outcome yet";
    EXPECT_FALSE(startup_blocked(report));

    schema::SchemaOutcome newer;
    newer.kind = Kind::newer_than_supported;
    newer.on_disk = 51;
    newer.supported = 50;
    schema::SchemaOutcome failed;
    failed.kind = Kind::open_failed;
    schema::SchemaOutcome coded = failed;
    coded.code = "SQLITE_CANTOPEN";
    const struct {
        schema::SchemaOutcome outcome;
        std::vector<std::string> codes;
    } outcomes[] = {
        {schema::SchemaOutcome::ok(), {}},
        {{Kind::corrupted}, {"schema_corrupted"}},
        {newer, {"schema_newer:on_disk=51:supported=50"}},
        {{Kind::migration_failed}, {"schema_migration_failed"}},
        {failed, {"schema_open_failed"}},
        {coded, {"SQLITE_CANTOPEN"}},
        {{Kind::timed_out}, {"schema_timed_out"}},
    };
    for (const auto& c : outcomes) {
        report.schema = c.outcome;
        EXPECT_EQ(startup_codes(report), c.codes);
        EXPECT_EQ(startup_blocked(report), !c.codes.empty());
    }

    EXPECT_EQ(build_word_from("0123456789abcdef0123456789abcdef01234567"), "012345678");
    EXPECT_EQ(build_word_from("ABCDEF0123"), "ABCDEF012");
    EXPECT_EQ(build_word_from("01234567"), "0.1.0") << "eight digits are too few";
    EXPECT_EQ(build_word_from("0123456789xyz"), "0.1.0");
}

}  // namespace
}  // namespace tolvar::testing
