// Erase everything in the running app: the refusals that change nothing, a
// full erase that restarts the app empty with the models kept and only the
// app's own keys gone, an erase while a reply streams, a stop step that
// overruns, and the lost-key erase.
#include <libsecret/secret.h>
#include <signal.h>

#include <random>
#include <thread>

#include "fixture.h"
#include "support/chat_events.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EraseCommand : public RunningApp {
protected:
    void TearDown() override {
        // Runs after each test here, also when an assertion ended it early. Tests that add no item
        // search for the server "unset".
        secret_password_clear_sync(SECRET_SCHEMA_COMPAT_NETWORK, nullptr, nullptr, "server", foreign.c_str(), nullptr);
    }

    // After the erase's null reply the same process runs its start-up again
    // and opens a new store; its window and command socket stay.
    void follow_restart(pid_t pid) {
        auto report = app->wait_until_started(*client);
        ASSERT_EQ(report["schema"]["kind"], "ok") << report << "\n" << app->output();
        EXPECT_EQ(ok("current_pid"), static_cast<std::int64_t>(pid)) << "restarted in place, not as a new process";
        // A zero wait only asks whether the process has ended and does not hold up the test.
        EXPECT_FALSE(app->wait_exit(0ms)) << app->output();
        const std::string out = app->output();
        EXPECT_EQ(out.find("no display"), std::string::npos) << out;
    }

    void add_foreign_item() {
        std::random_device rd;
        // A random server name keeps an item left by another run from being mistaken for this one.
        foreign = "foreign.example." + std::to_string(rd());
        ASSERT_TRUE(secret_password_store_sync(SECRET_SCHEMA_COMPAT_NETWORK, SECRET_COLLECTION_DEFAULT, "not Tolvar's",
                                               "kept", nullptr, nullptr, "server", foreign.c_str(), nullptr));
    }

    bool foreign_item_kept() {
        // The lookup gives null when nothing matches, otherwise a string the caller owns and must
        // release with secret_password_free. It is therefore copied for the comparison before it
        // is freed.
        gchar* value = secret_password_lookup_sync(SECRET_SCHEMA_COMPAT_NETWORK, nullptr, nullptr, "server",
                                                   foreign.c_str(), nullptr);
        bool kept = value && std::string(value) == "kept";
        if (value) secret_password_free(value);
        return kept;
    }

    std::string foreign = "unset";
};

TEST_F(EraseCommand, ErasesEverythingButTheModelsAndRestartsEmpty) {
    fs::create_directories(data() / "models");
    write_file(data() / "models" / "a.gguf", "model");
    write_file(data() / "model.gguf", "shipped");
    start();
    write_file(data() / "notes.txt", "old");
    fs::create_directories(data() / "old-folder" / "inner");
    ok("settings_set", {{"patch", {{"theme", "dark"}}}});
    auto keychain = secrets::migrating_store();
    // Written straight to the app's current service under a made-up name, so a removal that worked
    // only from names known beforehand would leave it behind.
    ASSERT_TRUE(secrets::KeychainSecretStore(std::string(secrets::current_service)).set("stray-entry", "x"));
    add_foreign_item();
    // Read before the erase, because the comparison with the new store's key is impossible once
    // this one is gone.
    const auto old_key = keychain->get(at_rest::key_item).value();
    ASSERT_TRUE(old_key);

    // Wrong case, an extra character and an inner blank are each refused. The accepted call
    // further down sends " ERASE ", so blanks around the word do not count, but everything else
    // must match exactly.
    for (const char* confirm : {"erase", "ERASE!", "E RASE"})
        EXPECT_EQ(refused("data_wipe", {{"confirm", confirm}, {"removeModels", false}}),
                  (json::Value{{"kind", "write_blocked"}, {"reason", "Type ERASE to confirm"}}));
    EXPECT_EQ(ok("settings_get")["theme"], "dark") << "a refused erase changes nothing";

    EXPECT_TRUE(ok("data_wipe", {{"confirm", " ERASE "}, {"removeModels", false}}).is_null());
    ASSERT_NO_FATAL_FAILURE(follow_restart(app->pid()));

    EXPECT_EQ(ok("settings_get")["theme"], "system") << "a new, empty store";
    // With removeModels false, both model places survive: the file directly in the data folder and
    // the one under models.
    EXPECT_EQ(read_file(data() / "model.gguf"), "shipped");
    EXPECT_EQ(read_file(data() / "models" / "a.gguf"), "model");
    EXPECT_FALSE(fs::exists(data() / "notes.txt"));
    EXPECT_FALSE(fs::exists(data() / "old-folder"));
    // Both marker files must be gone once the restarted app has reported its start-up.
    EXPECT_FALSE(fs::exists(data() / ".tolvar-erase-keys-pending"));
    EXPECT_FALSE(fs::exists(data() / ".tolvar-erase-pending"));
    auto new_key = keychain->get(at_rest::key_item).value();
    ASSERT_TRUE(new_key) << "the start-up keyed its new store";
    // A key that merely exists would not be enough: the same value would mean the old key outlived
    // the erase.
    EXPECT_NE(*new_key, *old_key);
    EXPECT_FALSE(keychain->get("stray-entry").value()) << "every listed entry of the app goes";
    EXPECT_TRUE(foreign_item_kept()) << "another program's secret is never touched";
    const std::string out = app->output();
    EXPECT_NE(out.find("[erase] Erase step \"keys\" ended after"), std::string::npos) << out;
}

// The build tree's own engine answers here: no engine variable is set.
TEST_F(EraseCommand, AnEraseWhileAReplyStreamsEndsItAndANewChatAnswers) {
    start();
    auto model = use_tiny_model();
    // Reads the model's settings, changes two values and sends the whole object back, so the
    // others stay as the app reported them. It is run again after the erase, when the new store no
    // longer holds them.
    auto one_engine_thread = [&] {
        auto settings = ok("models_settings_get", {{"id", model}});
        ASSERT_TRUE(settings.is_object()) << settings;
        settings["threads"] = 1;
        // The whole trained context, so the reply's room, not the erase, cannot end it first.
        settings["ctx_size"] = 4096;
        ok("models_settings_set", {{"id", model}, {"settings", settings}});
    };
    ASSERT_NO_FATAL_FAILURE(one_engine_thread());
    // Starts a new chat for each call and sends its events to the given channel number, so the
    // replies before and after the erase can be read apart.
    auto send = [&](std::uint32_t on, const json::Value& params) {
        auto thread = ok("chat_thread_create");
        auto ids = ok("chat_send", {{"threadId", thread["id"]},
                                    {"text", "Hello"},
                                    {"attachmentIds", json::Value::array()},
                                    {"params", params},
                                    {"onEvent", channel(on)}});
        EXPECT_TRUE(ids.is_object()) << ids;
    };
    // Leaves out the closing "end" frame and unwraps the rest, so back() is the last event of the
    // reply itself.
    auto tokens = [&](std::uint32_t on) {
        std::vector<json::Value> events;
        for (const auto& frame : client->frames(on))
            if (!frame.contains("end")) events.push_back(frame["message"]);
        return events;
    };

    // Long enough that only the erase can end it. Left to itself the tiny model
    // falls into "ininin…" within a few hundred milliseconds and the repeat
    // guard ends the reply; with this seed and penalty it writes 2,000 tokens
    // without a loop (seconds, more on a busy machine), the same ones each run.
    send(1, {{"maxTokens", 2000}, {"seed", 7}, {"repeatPenalty", 1.5}});
    // Gets the raw frames, still wrapped in "message", unlike the list from tokens(). It needs at
    // least four token events, which shows that the reply is truly under way before the erase is
    // sent.
    auto streaming = [](const std::vector<json::Value>& frames) {
        return std::ranges::count_if(frames, [](const json::Value& f) {
                   return f.contains("message") && f["message"].value("type", "") == "token";
               }) > 3;
    };
    ASSERT_TRUE(client->wait_for(1, streaming, 120s)) << app->output();
    // Taken before the erase, so that follow_restart compares against the process that was
    // streaming.
    const auto pid = app->pid();
    EXPECT_TRUE(ok("data_wipe", {{"confirm", "ERASE"}, {"removeModels", true}}).is_null()) << app->output();
    ASSERT_TRUE(client->wait_for_end(1, 10s)) << "the streaming reply ended with the erase\n" << app->output();
    const auto ended = tokens(1);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back()["type"], "done") << ended.back();
    // The undisturbed reply at the end of this test also closes with "done", so the finish value
    // is what shows that this one was cut short.
    EXPECT_EQ(ended.back()["finish"], "cancelled") << ended.back();
    const std::string out = app->output();
    EXPECT_NE(out.find("[erase] Erase step \"replies\" ended after"), std::string::npos) << out;
    // The replies step must have found the running reply; this text in the log would mean that it
    // did not.
    EXPECT_EQ(out.find("nothing to stop"), std::string::npos) << out;

    ASSERT_NO_FATAL_FAILURE(follow_restart(pid));
    EXPECT_EQ(ok("chat_threads_list", {{"archived", false}}), json::Value::array()) << "a new, empty store";
    EXPECT_EQ(ok("models_installed"), json::Value::array()) << "the models went too";
    // The erase took the model files and the settings with it, so both are set up again before the
    // second chat.
    model = use_tiny_model();
    ASSERT_NO_FATAL_FAILURE(one_engine_thread());
    send(2, {{"maxTokens", 24}});
    ASSERT_TRUE(client->wait_for_end(2, 120s)) << app->output();
    const auto answer = tokens(2);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back()["type"], "done") << answer.back() << "\n" << app->output();
    EXPECT_FALSE(joined_tokens(answer).empty());
}

TEST_F(EraseCommand, AStopStepThatOverrunsFailsTheEraseAndTheAppGoesOn) {
    // Holds the engine step for 7,000 ms at the named point, longer than the erase waits for it,
    // which leads to the "did not stop in time" answer below.
    start({{"TOLVAR_PAUSE_AT", "chat_app::release_for_wipe::engine"}, {"TOLVAR_PAUSE_MS", "7000"}});
    write_file(data() / "notes.txt", "kept");
    ok("settings_set", {{"patch", {{"theme", "dark"}}}});
    const auto pid = ok("current_pid");

    // Sent without waiting for the reply, because the second erase has to arrive while this one is
    // still held.
    auto first = client->send("data_wipe", {{"confirm", "ERASE"}, {"removeModels", true}});
    // The first erase is held in its engine step; a second one meets it there.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the log every 20 ms for at most ten seconds. Without this wait the second request
    // could arrive before the first has reached its engine step.
    while (app->output().find("[erase] Erase step \"engine\" started.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // A second erase is turned away with a storage failure and does not queue behind the first.
    EXPECT_EQ(refused("data_wipe", {{"confirm", "ERASE"}, {"removeModels", true}}),
              (json::Value{{"detail", "the last erase is still finishing"}, {"kind", "storage_failure"}}));
    auto reply = client->wait(first, 30s);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value,
              (json::Value{{"detail", "1 background job(s) did not stop in time"}, {"kind", "storage_failure"}}));

    // Start-up runs again over what is left.
    auto report = app->wait_until_started(*client);
    ASSERT_EQ(report["schema"]["kind"], "ok") << report << "\n" << app->output();
    EXPECT_EQ(ok("current_pid"), pid);
    // The failed erase removed nothing: the theme is still "dark", where a new store would say
    // "system", and the note file is still there.
    EXPECT_EQ(ok("settings_get")["theme"], "dark");
    EXPECT_EQ(read_file(data() / "notes.txt"), "kept");
    // A write as well as a read, to show that the reopened store takes changes again.
    EXPECT_EQ(ok("settings_set", {{"patch", {{"theme", "light"}}}})["theme"], "light");
}

TEST_F(EraseCommand, ALostKeyIsErasedFromTheRecoveryScreen) {
    start();
    write_file(data() / "notes.txt", "old");
    stop();
    // The key is removed only after the app has stopped, so the next launch meets an existing
    // store whose key is missing.
    ASSERT_TRUE(secrets::migrating_store()->remove(at_rest::key_item));
    auto report = launch();
    // The report carries an error code here and not the "ok" kind that follow_restart expects.
    ASSERT_EQ(report["schema"]["code"], "at_rest_missing_key") << report;
    // Ordinary commands are refused while the app is locked, yet data_wipe is still answered
    // below.
    EXPECT_EQ(refused("settings_get")["kind"], "app_locked");
    // Saying that the key is lost does not lift the need to type the word.
    EXPECT_EQ(refused("data_wipe", {{"confirm", "no"}, {"removeModels", true}, {"keyLost", true}})["reason"],
              "Type ERASE to confirm");

    EXPECT_TRUE(ok("data_wipe", {{"confirm", "ERASE"}, {"removeModels", true}, {"keyLost", true}}).is_null());
    ASSERT_NO_FATAL_FAILURE(follow_restart(app->pid()));
    EXPECT_FALSE(fs::exists(data() / "notes.txt"));
    // The default theme shows that the app is unlocked again and working on a new store.
    EXPECT_EQ(ok("settings_get")["theme"], "system");
}

}  // namespace
}  // namespace tolvar::testing
