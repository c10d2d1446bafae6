// The speech commands through the real app, started headless with a private
// sound server as its microphone: what is played into the server's null sink
// is what the app hears. The tiny Whisper model is installed as a listed model;
// the model downloads come from the fake hub.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "commands/speech.h"
#include "fixture.h"
#include "inference/verification.h"
#include "network/deployment.h"
#include "speech/speech_fixture.h"
#include "support/fake_hub.h"
#include "support/pulse_server.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives one long scenario through a single app process: refusals, a hand-installed model,
// recorded sessions, a paused and resumed download, then a restart with a short cap. The order
// matters, because each step leans on state left by earlier ones: the model chosen early is the
// one that transcribes later and still has to be active after another is deleted. Replies come
// from commands, live events are read from numbered channels, and the log and files on disk serve
// as independent evidence. A separate small test checks the text helpers without an app.
constexpr std::string_view tiny_id = "whisper-tiny-test";

// A file that cannot be opened reads as an empty string, so callers can poll for one that does not
// exist yet.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts newline characters, so a last line without one is not counted.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class SpeechCommands : public RunningApp {
protected:
    // The app's own log, once it holds the line (bounded).
    bool log_has(const std::string& line) {
        // The log is read from outside the app, so the line may appear after the command has
        // answered. Each look searches the whole file for a substring, so a line written earlier
        // in the run matches too; callers need text specific to their step.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (file_text(data() / "logs" / "app.log").find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The live events of a channel so far.
    std::vector<json::Value> events(std::uint32_t channel_id) {
        std::vector<json::Value> out;
        // A channel also carries frames without a message, such as the closing "end" frame; those
        // are skipped so that back() is the last real event.
        for (const auto& frame : client->frames(channel_id))
            if (frame.contains("message")) out.push_back(frame["message"]);
        return out;
    }
};

TEST_F(SpeechCommands, DictationStatusAndModelDownloadsThroughTheApp) {
    TempDir material;
    make_tiny_whisper(material / "tiny.bin", "en");
    speak_wav(material / "hello.wav", "hello there, a test");
    // Very faint noise, but not digital silence: the app must answer this clip differently from
    // the all-zero one made next.
    ASSERT_EQ(std::system(fmt::format("timeout 30 sox -n -r 16000 -c 1 '{}' synth 1 whitenoise vol 0.001",
                                      (material / "quiet.wav").string())
                              .c_str()),
              0);
    ASSERT_EQ(std::system(fmt::format("timeout 30 sox -n -r 16000 -c 1 '{}' trim 0 1", (material / "zeros.wav").string()).c_str()),
              0);

    // The listed models: the tiny model, installed by hand, and one the fake hub serves slowly.
    std::string served(400'000, '\0');
    // Since 7 and 26 share no factor, the bytes run through all 26 letters before repeating: a, h,
    // o, v, c and so on. A resumed download joined at the wrong offset would therefore differ from
    // the original, unless it was off by a multiple of 26.
    for (std::size_t i = 0; i < served.size(); ++i) served[i] = static_cast<char>('a' + (i * 7) % 26);
    write_file(material / "served.bin", served);
    const std::string served_digest = inference::engine::hash_file(material / "served.bin").value();
    const std::string hub_path = "/speech-test/whisper.cpp/resolve/0123/ggml-base.bin";
    json::Value list = json::Value::array();
    list.push_back(json::Value{{"id", "whisper-base"}, {"name", "Whisper base"}, {"file", "ggml-base.bin"},
                    {"url", fmt::format("https://{}{}", tolvar::network::build_hosts.model_hub_domain, hub_path)},
                    {"sha256", served_digest}, {"size", served.size()}, {"memory", 1000}});
    // The .invalid domain never resolves, so this model can only arrive by being copied into
    // place.
    list.push_back(json::Value{{"id", tiny_id}, {"name", "Tiny test"}, {"file", "tiny.bin"}, {"url", "https://example.invalid/tiny"},
                    {"sha256", ""}, {"size", fs::file_size(material / "tiny.bin")}, {"memory", 1000}});
    write_file(material / "speech-models.json", json::dump(list));
    // Atomic because the test changes it while the hub's handler may be reading it. At 40,000
    // bytes per second the 400,000-byte file takes about ten seconds, which leaves time to pause
    // it midway.
    std::atomic<std::uint64_t> throttle{40'000};
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.set_handler([&](const HubRequest& r) {
        // Any other path gets a 404, so a download that asks for the wrong address fails instead
        // of receiving the model.
        if (r.target != hub_path) return HubReply{404, {}, ""};
        auto reply = file_reply(r, served);
        // Read anew for each request, so the resumed download picks up the changed rate.
        reply.throttle_bytes_per_s = throttle.load();
        return reply;
    });

    // A sound-settings program of the test's own, ahead of the real search path.
    fs::create_directories(material / "bin");
    write_file(material / "bin" / "pavucontrol", fmt::format("#!/bin/sh\ntouch '{}'\n", (material / "opened").string()));
    fs::permissions(material / "bin" / "pavucontrol", fs::perms::owner_all);
    fs::create_directories(material / "notes");

    PulseServer server;
    server.listen_to_sink();
    start({{"PULSE_SERVER", server.address()},
           {"TOLVAR_TEST_SPEECH_MODELS", (material / "speech-models.json").string()},
           {"TOLVAR_TEST_ENGINE_NOTES", (material / "notes").string()},
           {"PATH", (material / "bin").string() + ":" + std::getenv("PATH")}});

    // Nothing listens yet; the voice-turn line is written before anything else.
    EXPECT_EQ(refused("speech_stop"), (json::Value{{"kind", "not_listening"}}));
    EXPECT_TRUE(ok("speech_input_cancel").is_null());
    // The engine name is cleaned before logging: the spaces, the slash and the check mark are
    // dropped, leaving "whisperlargev3".
    auto before = ok("speech_status", {{"voiceTurn",
                                         {{"engine", "whisper large/v3 \u2713"}, {"sttMs", 812}, {"firstSentenceMs", 1500},
                                          {"totalTurnMs", 4200}}}});
    EXPECT_TRUE(log_has("engine=whisperlargev3 stt=812ms first_sentence=1500ms total=4200ms"));
    EXPECT_EQ(before["installed"], nullptr);
    EXPECT_EQ(before["activeEngine"], "whisper-base");
    EXPECT_EQ(before["microphone"], "not_asked");
    EXPECT_EQ(before["deviceSpeechAvailable"], false);
    ASSERT_EQ(before["models"].size(), 2u);
    EXPECT_EQ(before["models"][1]["installed"], false);
    // The same record is also accepted as an array in field order: engine, sttMs, firstSentenceMs,
    // totalTurnMs. A blank engine name is logged as "unknown".
    ok("speech_status", {{"voiceTurn", json::Value::array({"   ", 1, 2, 3})}});
    EXPECT_TRUE(log_has("engine=unknown stt=1ms first_sentence=2ms total=3ms"));
    EXPECT_EQ(refused("speech_status", {{"voiceTurn", {{"engine", "w"}, {"sttMs", 1}, {"firstSentenceMs", 2}}}}),
              invalid("voiceTurn", "speech_status", "missing field `totalTurnMs`"));
    EXPECT_FALSE(call("speech_status", {{"voiceTurn", {{"engine", "w"}, {"sttMs", -1}, {"firstSentenceMs", 2}, {"totalTurnMs", 3}}}}).ok);

    // Whisper needs a model, and refuses before the microphone opens.
    EXPECT_EQ(refused("speech_start", {{"onEvent", channel(1)}})["kind"], "model_missing");
    EXPECT_EQ(refused("speech_model_use", {{"modelId", tiny_id}})["kind"], "model_missing") << "not installed";
    fs::create_directories(data() / "models" / "speech");
    // Putting the file under its listed name is enough to install it; the running app accepts the
    // choice below without a restart.
    fs::copy_file(material / "tiny.bin", data() / "models" / "speech" / "tiny.bin");
    // A choice that cannot be stored is refused, naming what sits where it is written first.
    const fs::path next = data() / "models" / "speech" / "active.id.new";
    // A FIFO takes the name of the temporary file. Opening one for writing normally blocks until a
    // reader appears, so the command has to answer with a refusal rather than hang.
    ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0);
    auto unsaved = refused("speech_model_use", {{"modelId", tiny_id}});
    EXPECT_EQ(unsaved["kind"], "choice_not_saved") << unsaved.dump();
    EXPECT_EQ(unsaved["found"], "fifo") << unsaved.dump();
    EXPECT_FALSE(fs::exists(data() / "models" / "speech" / "active.id"));
    fs::remove(next);
    EXPECT_TRUE(ok("speech_model_use", {{"modelId", tiny_id}}).is_null());

    // Exact zeros, played before anything else reached the sink: a refused microphone.
    EXPECT_TRUE(ok("speech_start", {{"onEvent", channel(6)}}).is_null());
    ASSERT_TRUE(server.play(material / "zeros.wav"));
    // Only the stop reveals this: the start succeeded, and the verdict comes from the recorded
    // samples being exactly zero.
    EXPECT_EQ(refused("speech_stop")["kind"], "permission_denied");
    EXPECT_EQ(ok("speech_status")["microphone"], "refused");

    // Two spoken sessions: levels about every 100 ms, the word, the log line; the second loads
    // nothing, and its transcription follows the spoken-language setting read at start and stop.
    for (std::uint32_t id : {2u, 3u}) {
        if (id == 3) ok("settings_set", {{"patch", {{"spokenLanguage", "de"}}}});
        EXPECT_TRUE(ok("speech_start", {{"onEvent", channel(id)}}).is_null());
        // The refused start names another channel, 92 or 93, and must leave the running session
        // intact: the clip played next still reaches the first one.
        EXPECT_EQ(refused("speech_start", {{"onEvent", channel(90 + id)}})["kind"], "already_listening");
        ASSERT_TRUE(server.play(material / "hello.wav"));
        auto heard = ok("speech_stop");
        // The tiny model gives this same word for the sine tone further down, so it shows that
        // transcription ran, not that the speech was understood.
        EXPECT_EQ(heard["text"], "hello") << heard;
        EXPECT_EQ(heard["capped"], false);
        EXPECT_EQ(heard["detectedLanguage"], id == 2 ? "en" : "de");
        EXPECT_EQ(heard["sttEngine"], tiny_id);
        ASSERT_TRUE(heard["sttMs"].is_number_unsigned()) << heard;
        EXPECT_TRUE(log_has(fmt::format("engine={} stt={}ms", tiny_id, heard["sttMs"].get<std::uint64_t>())));

        auto live = events(id);
        ASSERT_GE(live.size(), 10u);
        // The average gap between events by the app's own clock, so delivery delays do not count.
        // Eleven events from 100 to 1100 ms give 1000 / 10 = 100 ms.
        const double mean = double(live.back()["elapsedMs"].get<std::uint64_t>() - live.front()["elapsedMs"].get<std::uint64_t>()) /
                            double(live.size() - 1);
        EXPECT_GE(mean, 80.0);
        EXPECT_LE(mean, 150.0);
        bool loud = false;
        for (const auto& e : live) {
            ASSERT_TRUE(e["level"].is_number()) << e;
            loud = loud || e["level"].get<double>() > 0.3;
            EXPECT_EQ(e["capped"], false);
            EXPECT_EQ(e["ended"], false);
        }
        EXPECT_TRUE(loud);
    }
    // The notes file gains one line per model load, so two sessions sharing a loaded model leave a
    // single line.
    EXPECT_EQ(count_lines(file_text(material / "notes" / "speech-loads")), 1u) << "the second session found the model loaded";

    // Quiet noise is nothing heard.
    EXPECT_TRUE(ok("speech_start", {{"onEvent", channel(5)}}).is_null());
    ASSERT_TRUE(server.play(material / "quiet.wav"));
    EXPECT_EQ(refused("speech_stop")["kind"], "nothing_heard");

    // Cancelled: no transcript, and the next stop finds nothing.
    EXPECT_TRUE(ok("speech_start", {{"onEvent", channel(7)}}).is_null());
    EXPECT_TRUE(ok("speech_input_cancel").is_null());
    EXPECT_EQ(refused("speech_stop")["kind"], "not_listening");

    // Downloads: one at a time; paused, listed, resumed, checked, then deleted.
    EXPECT_EQ(refused("speech_model_download", {{"modelId", "whisper-nope"}, {"onEvent", channel(10)}})["kind"],
              "model_missing");
    EXPECT_TRUE(ok("speech_model_download", {{"modelId", "whisper-base"}, {"onEvent", channel(11)}}).is_null());
    // The limit holds across models: asking for a different one is refused as well while the first
    // is running.
    EXPECT_EQ(refused("speech_model_download", {{"modelId", tiny_id}, {"onEvent", channel(12)}}),
              (json::Value{{"kind", "download_failed"}, {"reason", "already_running"}}));
    // Pausing only after some bytes have arrived guarantees a partial file, which the received
    // count below relies on.
    ASSERT_TRUE(client->wait_for(11, [](const auto& frames) {
        for (const auto& f : frames)
            if (f.contains("message") && f["message"]["state"] == "downloading" && f["message"]["bytesDone"] > 0) return true;
        return false;
    }));
    EXPECT_TRUE(ok("speech_model_pause", {{"modelId", "whisper-base"}}).is_null());
    // Waiting for the end frame makes the last message final, and the first download is over
    // before the next one starts.
    ASSERT_TRUE(client->wait_for(11, [](const auto& frames) { return !frames.empty() && frames.back().contains("end"); }))
        << "the download thread ends and lets go of its channel";
    EXPECT_EQ(events(11).back()["state"], "paused");
    auto rows = ok("speech_downloads_list");
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["modelId"], "whisper-base");
    EXPECT_EQ(rows[0]["state"], "paused");
    EXPECT_GT(rows[0]["received"].get<std::uint64_t>(), 0u);

    throttle = 0;
    EXPECT_TRUE(ok("speech_model_download", {{"modelId", "whisper-base"}, {"onEvent", channel(13)}}).is_null());
    ASSERT_TRUE(client->wait_for(13, [](const auto& frames) { return !frames.empty() && frames.back().contains("end"); }));
    const auto done = events(13);
    // bytesDone equals the full size although this run was resumed, so the bytes from before the
    // pause are counted.
    EXPECT_EQ(done.back(), (json::Value{{"modelId", "whisper-base"}, {"bytesDone", served.size()}, {"totalBytes", served.size()},
                                        {"state", "done"}, {"reason", ""}, {"found", nullptr}}));
    EXPECT_EQ(file_text(data() / "models" / "speech" / "ggml-base.bin"), served);
    auto finished = ok("speech_downloads_list");
    ASSERT_EQ(finished.size(), 1u) << finished;
    EXPECT_EQ(finished[0]["state"], "done") << "this run's download keeps its row";
    EXPECT_TRUE(ok("speech_model_delete", {{"modelId", "whisper-base"}}).is_null());
    EXPECT_FALSE(fs::exists(data() / "models" / "speech" / "ggml-base.bin"));
    EXPECT_EQ(ok("speech_status")["installed"]["id"], tiny_id) << "deleting another model keeps the active one";

    // The sound settings open in the desktop's program.
    EXPECT_EQ(ok("speech_open_settings"), true);
    // The command answers without waiting for the program to do its work, so the marker is polled
    // for.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(material / "opened") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(material / "opened"));

    // Started again with a one-second cap, hearing the sine: one capped event, then none, and a capped transcript.
    stop();
    // Changed while the app is down, so the new process finds the tone as its default source from
    // the start.
    ASSERT_EQ(std::system(fmt::format("timeout 10 pactl --server='{}' set-default-source sine", server.address()).c_str()), 0);
    // The model is not chosen again: the earlier choice is stored in the data folder and has to
    // survive the restart for the transcript below.
    start({{"PULSE_SERVER", server.address()},
           {"TOLVAR_TEST_SPEECH_MODELS", (material / "speech-models.json").string()},
           {"TOLVAR_TEST_SPEECH_LIMITS", "100,1000"}});
    EXPECT_TRUE(ok("speech_start", {{"onEvent", channel(20)}}).is_null());
    ASSERT_TRUE(client->wait_for(20, [](const auto& frames) {
        return !frames.empty() && frames.back().contains("message") && frames.back()["message"]["capped"] == true;
    }));
    // Long enough for about two more events at the usual pace, so one sent after the cap would be
    // caught.
    std::this_thread::sleep_for(250ms);
    const auto capped = events(20);
    EXPECT_EQ(capped.back()["elapsedMs"], 1000);
    EXPECT_EQ(std::count_if(capped.begin(), capped.end(), [](const json::Value& e) { return e["capped"] == true; }), 1);
    auto heard = ok("speech_stop");
    EXPECT_EQ(heard["capped"], true) << heard;
    EXPECT_EQ(heard["text"], "hello");
}

TEST(SpeechCommandTexts, EngineNamesAndDisplayLanguages) {
    using commands::speech_commands::clean_engine_name;
    for (const auto& [given, logged] : std::vector<std::pair<std::string, std::string>>{
             {"whisper large/v3 \u2713", "whisperlargev3"},
             {"   ", "unknown"},
             {"", "unknown"},
             {"apple-on-device", "apple-on-device"},
             {"w\u00e9_1.2", "w_1.2"},
             {std::string(60, 'a'), std::string(48, 'a')},
             {std::string(47, 'b') + "!!c" + "ddd", std::string(47, 'b') + "c"},
         })
        EXPECT_EQ(clean_engine_name(given), logged) << given;
    using L = tolvar::settings::Language;
    // Following the system yields no code at all; the others are reduced to the bare language, so
    // pt_br becomes "pt" and zh_hans becomes "zh".
    EXPECT_EQ(commands::speech_commands::display_language_code(L::system), std::nullopt);
    EXPECT_EQ(commands::speech_commands::display_language_code(L::pt_br), "pt");
    EXPECT_EQ(commands::speech_commands::display_language_code(L::zh_hans), "zh");
    EXPECT_EQ(commands::speech_commands::display_language_code(L::ar), "ar");
}

}  // namespace
}  // namespace tolvar::testing
