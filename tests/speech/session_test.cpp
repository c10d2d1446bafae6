// Dictation sessions of the speech service, the partial-text stream and the
// status, on the real microphone code over a private sound server, the real
// Whisper recogniser and the tiny test model.
#include "speech/service.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech/capture.h"
#include "speech/model_store.h"
#include "speech/partial.h"
#include "speech/speech_fixture.h"
#include "speech/wav.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Every event the meter sent, with when it arrived.
struct Events {
    std::mutex lock;
    std::vector<std::pair<LevelEvent, std::chrono::steady_clock::time_point>> got;
    LevelSink sink() {
        return [this](const LevelEvent& e) {
            std::lock_guard hold(lock);
            got.emplace_back(e, std::chrono::steady_clock::now());
        };
    }
    std::vector<LevelEvent> list() {
        std::lock_guard hold(lock);
        std::vector<LevelEvent> out;
        for (const auto& [e, at] : got) out.push_back(e);
        return out;
    }
    std::size_t size() {
        std::lock_guard hold(lock);
        return got.size();
    }
};

// A one-shot latch a test opens to let a held call go on.
struct Latch {
    std::mutex lock;
    std::condition_variable cv;
    bool entered = false, open = false;
    void wait_open() {
        std::unique_lock hold(lock);
        entered = true;
        cv.notify_all();
        cv.wait_for(hold, 20s, [&] { return open; });
    }
    bool wait_entered() {
        std::unique_lock hold(lock);
        return cv.wait_for(hold, 20s, [&] { return entered; });
    }
    void release() {
        std::lock_guard hold(lock);
        open = true;
        cv.notify_all();
    }
};

class SpeechSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        testing::make_tiny_whisper(*dir_ / "tiny.bin", "en");
        testing::speak_wav(*dir_ / "hello.wav", "hello there, a test");
        // Quiet noise: never exact zeros, never above the voice level.
        ASSERT_EQ(std::system(fmt::format("timeout 30 sox -n -r 16000 -c 1 {} synth 2 whitenoise vol 0.001",
                                          testing::shell_quote((*dir_ / "quiet.wav").string()))
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(fmt::format("timeout 30 sox -n -r 16000 -c 1 {} trim 0 1",
                                          testing::shell_quote((*dir_ / "zeros.wav").string()))
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The real loader and a guard that lets every load through, both counted.
    SpeechServiceParts parts(const std::string& address) {
        SpeechServiceParts p;
        p.loader = [this](const fs::path& path) -> SpeechResult<RecognizerPtr> {
            ++loads;
            if (hold_load) hold_load->wait_open();
            return load_recognizer(path);
        };
        p.memory_guard = [this](std::uint64_t) -> SpeechResult<void> {
            ++guard_asks;
            return {};
        };
        p.active_model = [this]() -> std::optional<ActiveSpeechModel> {
            if (!model) return std::nullopt;
            return ActiveSpeechModel{"whisper-tiny-test", 1000, *model};
        };
        p.recorder = std::make_shared<capture::InputRecorder>(address);
        p.partial = partial::PartialConfig{};
        return p;
    }

    std::vector<float> spoken() { return decode_wav(testing::file_bytes(*dir_ / "hello.wav")).value_or(std::vector<float>{}); }

    static inline TempDir* dir_ = nullptr;
    std::atomic<int> loads{0};
    std::atomic<int> guard_asks{0};
    std::optional<fs::path> model = *dir_ / "tiny.bin";
    Latch* hold_load = nullptr;
};

TEST_F(SpeechSession, SpokenSessionsSendLevelsAndPartialsAndReuseTheModel) {
    testing::PulseServer server;
    server.listen_to_sink();
    SpeechService service(parts(server.address()));

    for (int round = 0; round < 2; ++round) {
        Events events;
        ASSERT_TRUE(service.start(events.sink()));
        EXPECT_EQ(service.start(events.sink()).error().kind, SpeechError::Kind::AlreadyListening);
        ASSERT_TRUE(server.play(*dir_ / "hello.wav"));
        // The partial stream hears the words while the session still listens.
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& e : events.list())
                    if (e.partial) return true;
                return false;
            },
            10s))
            << "no partial text";
        auto heard = service.stop();
        ASSERT_TRUE(heard) << heard.error().debug_text();
        EXPECT_EQ(heard->text, "hello");
        EXPECT_FALSE(heard->capped);
        EXPECT_EQ(heard->detected_language, "en");
        EXPECT_EQ(heard->stt_engine, "whisper-tiny-test");
        EXPECT_TRUE(heard->stt_ms.has_value());

        const auto list = events.list();
        ASSERT_GE(list.size(), 10u);
        // About one event every 100 ms, their elapsed times rising.
        {
            std::lock_guard hold(events.lock);
            const auto span = events.got.back().second - events.got.front().second;
            const double mean_ms = std::chrono::duration<double, std::milli>(span).count() / double(events.got.size() - 1);
            EXPECT_GE(mean_ms, 80.0);
            EXPECT_LE(mean_ms, 150.0) << "a loaded machine may skip a tick, never burst";
            for (std::size_t i = 1; i < events.got.size(); ++i)
                EXPECT_GE(events.got[i].second - events.got[i - 1].second, 80ms) << "event " << i << " came in a burst";
        }
        for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i].elapsed_ms, list[i - 1].elapsed_ms);
        bool loud = false;
        int partials = 0;
        for (const auto& e : list) {
            EXPECT_GE(e.level, 0.0f);
            EXPECT_LE(e.level, 1.0f);
            loud = loud || e.level > 0.3f;
            EXPECT_FALSE(e.capped || e.ended);
            if (e.partial) {
                ++partials;
                EXPECT_EQ(*e.partial, (std::pair<std::string, bool>{"hello", false}));
            }
        }
        EXPECT_TRUE(loud) << "speech shows on the meter";
        EXPECT_EQ(partials, 1) << "the same partial is sent once";
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(events.size(), list.size()) << "no events after stop";
    }
    // The stream lent its model to stop, and the second session found it cached.
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(guard_asks.load(), 1);
    EXPECT_EQ(service.status().microphone, MicrophoneState::granted);
}

TEST_F(SpeechSession, SilenceZerosAndRefusalsLoadNothing) {
    testing::PulseServer server;
    server.listen_to_sink();
    SpeechService service(parts(server.address()));
    EXPECT_EQ(service.stop().error().kind, SpeechError::Kind::NotListening);
    EXPECT_EQ(service.status().microphone, MicrophoneState::not_asked);

    // Exact zeros, played before anything else reached the sink: a muted or refused microphone.
    Events events;
    ASSERT_TRUE(service.start(events.sink()));
    ASSERT_TRUE(server.play(*dir_ / "zeros.wav"));
    EXPECT_EQ(service.stop().error().kind, SpeechError::Kind::PermissionDenied);
    EXPECT_EQ(service.status().microphone, MicrophoneState::refused);
    for (const auto& e : events.list()) EXPECT_EQ(e.level, 0.0f);

    // Quiet noise is no speech; nothing is loaded for it.
    ASSERT_TRUE(service.start(nullptr));
    ASSERT_TRUE(server.play(*dir_ / "quiet.wav"));
    EXPECT_EQ(service.stop().error().kind, SpeechError::Kind::NothingHeard);
    EXPECT_EQ(loads.load(), 0);

    // Whisper without an active model fails before the microphone opens.
    model.reset();
    auto whisper = parts(server.address());
    whisper.engine_preference = EnginePref::whisper;
    SpeechService no_model(std::move(whisper));
    EXPECT_EQ(no_model.start(nullptr).error().kind, SpeechError::Kind::ModelMissing);
    EXPECT_EQ(no_model.status().microphone, MicrophoneState::not_asked);

    // No sound server: no microphone, and still no session.
    server.kill_now();
    model = *dir_ / "tiny.bin";
    SpeechService unplugged(parts(server.address()));
    EXPECT_EQ(unplugged.start(nullptr).error().kind, SpeechError::Kind::NoMicrophone);
    EXPECT_EQ(unplugged.stop().error().kind, SpeechError::Kind::NotListening);
}

TEST_F(SpeechSession, CancelReachesAStartAndAStopUnderWay) {
    testing::PulseServer server;
    server.listen_to_sink();

    // A start held in the permission check is cancelled: it answers not_listening and leaves no session.
    struct HeldGate final : MicrophoneGate {
        Latch latch;
        SpeechResult<void> check(bool) override {
            latch.wait_open();
            return {};
        }
    };
    struct RefusingGate final : MicrophoneGate {
        SpeechResult<void> check(bool) override { return std::unexpected(SpeechError::of(SpeechError::Kind::PermissionDenied)); }
    };
    {
        SpeechService service(parts(server.address()));
        auto gate = std::make_shared<HeldGate>();
        service.set_microphone_gate(gate);
        service.set_microphone_gate(std::make_shared<RefusingGate>());  // the first gate stays
        auto started = std::async(std::launch::async, [&] { return service.start(nullptr); });
        ASSERT_TRUE(gate->latch.wait_entered());
        EXPECT_EQ(service.start(nullptr).error().kind, SpeechError::Kind::AlreadyListening) << "a start is under way";
        service.cancel();
        gate->latch.release();
        ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(started.get().error().kind, SpeechError::Kind::NotListening);
        EXPECT_EQ(service.stop().error().kind, SpeechError::Kind::NotListening) << "no session was left";
    }
    {
        SpeechService refused(parts(server.address()));
        refused.set_microphone_gate(std::make_shared<RefusingGate>());
        EXPECT_EQ(refused.start(nullptr).error().kind, SpeechError::Kind::PermissionDenied);
        EXPECT_EQ(refused.status().microphone, MicrophoneState::refused);
    }

    // A stop whose model is still loading is cancelled: it answers not_listening.
    auto no_partials = parts(server.address());
    no_partials.partial.reset();
    SpeechService service(std::move(no_partials));
    Latch loading;
    hold_load = &loading;
    ASSERT_TRUE(service.start(nullptr));
    ASSERT_TRUE(server.play(*dir_ / "hello.wav"));
    auto stopped = std::async(std::launch::async, [&] { return service.stop(); });
    ASSERT_TRUE(loading.wait_entered());
    service.cancel();
    loading.release();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(stopped.get().error().kind, SpeechError::Kind::NotListening);
    hold_load = nullptr;
}

// A cancel answers without waiting for a microphone read the server holds
// back, so the dictation that waits behind it (the next one the page starts)
// opens its microphone at once and hears what is said.
TEST_F(SpeechSession, ACancelDoesNotWaitOnAHeldMicrophoneReadAndTheNextSessionHears) {
    testing::PulseServer server;
    server.listen_to_sink();
    auto no_partials = parts(server.address());
    no_partials.partial.reset();
    SpeechService service(std::move(no_partials));
    Events first;
    ASSERT_TRUE(service.start(first.sink()));
    ASSERT_TRUE(eventually([&] { return first.size() >= 3; }, 5s));
    server.freeze();
    std::this_thread::sleep_for(100ms);  // the capture thread is inside a read the server never completes
    const auto began = std::chrono::steady_clock::now();
    service.cancel();
    const auto took = std::chrono::steady_clock::now() - began;
    server.thaw();
    EXPECT_LT(took, 500ms) << "the cancel waited on the held read";
    const std::size_t after_cancel = first.size();

    Events second;
    ASSERT_TRUE(service.start(second.sink()));
    ASSERT_TRUE(server.play(*dir_ / "hello.wav"));
    auto heard = service.stop();
    ASSERT_TRUE(heard) << heard.error().debug_text();
    EXPECT_EQ(heard->text, "hello");
    EXPECT_EQ(first.size(), after_cancel) << "the cancelled session sent nothing more";
}

TEST_F(SpeechSession, CappedAndLostSessionsEndTheirEventsAndStillTranscribe) {
    testing::PulseServer server;  // the sine source: loud and voiced
    {
        auto short_cap = parts(server.address());
        short_cap.meter_interval = 50ms;
        short_cap.listen_cap = 1000ms;
        SpeechService service(std::move(short_cap));
        Events events;
        ASSERT_TRUE(service.start(events.sink()));
        ASSERT_TRUE(eventually(
            [&] {
                auto list = events.list();
                return !list.empty() && list.back().capped;
            },
            10s));
        std::this_thread::sleep_for(150ms);
        auto list = events.list();
        EXPECT_EQ(list.back().elapsed_ms, 1000u);
        EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const LevelEvent& e) { return e.capped; }), 1)
            << "nothing after the capped event";
        auto heard = service.stop();
        ASSERT_TRUE(heard) << heard.error().debug_text();
        EXPECT_TRUE(heard->capped);
        EXPECT_EQ(heard->text, "hello");
    }
    {
        SpeechService service(parts(server.address()));
        Events events;
        ASSERT_TRUE(service.start(events.sink()));
        ASSERT_TRUE(eventually([&] { return events.size() >= 10; }, 5s));
        server.kill_now();
        ASSERT_TRUE(eventually(
            [&] {
                auto list = events.list();
                return !list.empty() && list.back().ended;
            },
            10s))
            << "a lost microphone ends the events";
        EXPECT_EQ(service.start(nullptr).error().kind, SpeechError::Kind::AlreadyListening) << "the session stays";
        auto heard = service.stop();
        ASSERT_TRUE(heard) << heard.error().debug_text();
        EXPECT_EQ(heard->text, "hello") << "what was heard before the loss";
    }
}

// The system recogniser answers unavailable on this platform: a session that
// wanted device speech falls back to the active Whisper model at stop.
TEST_F(SpeechSession, DeviceSpeechThatIsUnavailableFallsBackToWhisperAtStop) {
    testing::PulseServer server;  // the sine source: loud and voiced
    for (bool with_model : {true, false}) {
        if (!with_model) model.reset();
        auto device = parts(server.address());
        device.device_speech_probe = [] { return true; };
        SpeechService service(std::move(device));
        Events events;
        ASSERT_TRUE(service.start(events.sink())) << "device speech needs no model to start";
        // This server's sine comes in bursts of up to 2 s: the session waits until it is heard.
        ASSERT_TRUE(eventually([&] {
            const auto got = events.list();
            return std::any_of(got.begin(), got.end(), [](const LevelEvent& e) { return e.level > 0.5f; });
        }, 5s));
        auto heard = service.stop();
        if (with_model) {
            ASSERT_TRUE(heard) << heard.error().debug_text();
            EXPECT_EQ(heard->text, "hello");
            EXPECT_EQ(heard->stt_engine, "whisper-tiny-test");
        } else {
            ASSERT_FALSE(heard);
            EXPECT_EQ(heard.error().kind, SpeechError::Kind::ModelMissing);
        }
    }
    EXPECT_EQ(guard_asks.load(), 1) << "only the load for the fallback asked";
}

TEST_F(SpeechSession, StatusFollowsTheEngineTheModelsAndTheMemoryGuard) {
    TempDir data;
    const auto tiny_size = fs::file_size(*dir_ / "tiny.bin");
    std::vector<model_store::SpeechModel> list{
        {"whisper-base", "Whisper base", "base.bin", "https://example.invalid/base.bin", "", "MIT", 5000, 400},
        {"whisper-tiny-test", "Tiny test", "tiny.bin", "https://example.invalid/tiny.bin", "", "MIT", tiny_size, 100},
        {"whisper-huge", "Huge", "huge.bin", "https://example.invalid/huge.bin", "", "MIT", 9000, 9'000'000},
    };
    model_store::replace_models_for_test(list);
    struct Restore {
        ~Restore() { model_store::replace_models_for_test(std::nullopt); }
    } restore;
    auto models = std::make_shared<model_store::SpeechModels>(data.path());
    fs::create_directories(models->folder());
    auto p = production_parts(models, {});
    p.loader = load_recognizer;
    int asked = 0;
    p.memory_guard = [&](std::uint64_t bytes) -> SpeechResult<void> {
        ++asked;
        if (bytes > 1'000'000) return std::unexpected(SpeechError::not_enough_memory(bytes, 1'000'000));
        return {};
    };
    bool device_available = false;
    p.device_speech_probe = [&] { return device_available; };
    p.engine_preference = EnginePref::whisper;
    SpeechService service(std::move(p));

    auto none = to_json(service.status());
    EXPECT_EQ(none["installed"], nullptr);
    EXPECT_EQ(none["activeEngine"], "whisper-base");
    EXPECT_EQ(none["offered"], (json::Value{{"id", "whisper-base"}, {"name", "Whisper base"}, {"sizeBytes", 5000},
                                            {"installed", false}, {"active", false}, {"licence", "MIT"}, {"fit", "fits"}}));
    EXPECT_EQ(none["microphone"], "not_asked");
    EXPECT_EQ(none["deviceSpeechAvailable"], false);
    EXPECT_EQ(none["deviceSpeechId"], "apple-on-device");
    ASSERT_EQ(none["models"].size(), 3u);
    EXPECT_EQ(none["models"][2]["fit"], "tight");
    EXPECT_EQ(none["models"][1]["fit"], "fits");
    std::vector<std::string> keys;
    for (auto it = none.begin(); it != none.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "installed", "offered", "models", "microphone",
                                              "deviceSpeechAvailable", "deviceSpeechId", "activeEngine"}));
    // "whisper-base" is never checked against memory.
    asked = 0;
    (void)service.status();
    EXPECT_EQ(asked, 2) << "once for each row but whisper-base";

    fs::copy_file(*dir_ / "tiny.bin", models->folder() / "tiny.bin");
    ASSERT_TRUE(models->set_active("whisper-tiny-test"));
    auto installed = to_json(service.status());
    EXPECT_EQ(installed["installed"]["id"], "whisper-tiny-test");
    EXPECT_EQ(installed["installed"]["active"], true);
    EXPECT_EQ(installed["activeEngine"], "whisper-tiny-test");
    EXPECT_EQ(installed["models"][1]["installed"], true);
    EXPECT_EQ(installed["models"][0]["installed"], false);

    // Device speech in use: the device row, and only installed Whisper models, none active.
    device_available = true;
    service.set_engine_pref(EnginePref::automatic);
    auto device = to_json(service.status());
    EXPECT_EQ(device["installed"]["id"], "apple-on-device");
    EXPECT_EQ(device["offered"]["name"], "Apple on-device speech");
    EXPECT_EQ(device["activeEngine"], "apple-on-device");
    ASSERT_EQ(device["models"].size(), 1u);
    EXPECT_EQ(device["models"][0]["id"], "whisper-tiny-test");
    EXPECT_EQ(device["models"][0]["active"], false);
    ASSERT_TRUE(models->remove("whisper-tiny-test"));
    EXPECT_TRUE(to_json(service.status())["models"].empty());
}

TEST(LevelEventJson, KeysInOrderAndPartialOnlyWhenPresent) {
    EXPECT_EQ(json::dump(to_json(LevelEvent{0.5f, 300, false, false, std::nullopt})),
              R"({"level":0.5,"elapsedMs":300,"capped":false,"ended":false})");
    EXPECT_EQ(json::dump(to_json(LevelEvent{1.0f, 120000, true, false, std::pair<std::string, bool>{"hi", false}})),
              R"({"level":1.0,"elapsedMs":120000,"capped":true,"ended":false,"partialText":"hi","partialFinal":false})");
    EXPECT_EQ(to_json(LevelEvent{std::numeric_limits<float>::quiet_NaN(), 0, false, false, std::nullopt})["level"], nullptr);
    EXPECT_EQ(json::dump(to_json(Transcription{"hi", true, std::nullopt, 12, std::string("m")})),
              R"({"text":"hi","capped":true,"sttMs":12,"sttEngine":"m"})");
}

// The partial stream on the real recogniser: a provider called once, at the first voiced window.
class PartialStreamTest : public SpeechSession {};

TEST_F(PartialStreamTest, DecodesOnlyVoicedAudioAndLendsItsRecogniser) {
    std::atomic<int> provided{0};
    std::atomic<int> reclaimed{0};
    auto provider = [&]() -> SpeechResult<RecognizerPtr> {
        ++provided;
        return load_recognizer(*model);
    };
    auto reclaim = [&](RecognizerPtr r) {
        if (r) ++reclaimed;
    };
    auto stream = partial::PartialStream::start_with_prefs_and_reclaim(16000, 1, partial::PartialConfig{}, {}, provider, reclaim);
    ASSERT_TRUE(stream);
    // Two seconds of quiet noise: decodes run, but no model is fetched for them.
    auto quiet = decode_wav(testing::file_bytes(*dir_ / "quiet.wav")).value();
    stream->append(quiet);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(provided.load(), 0);
    EXPECT_FALSE(stream->poll());

    const auto voice = spoken();
    stream->append(voice);
    std::optional<std::pair<std::string, bool>> got;
    ASSERT_TRUE(eventually(
        [&] {
            got = stream->poll();
            return got.has_value();
        },
        10s));
    EXPECT_EQ(*got, (std::pair<std::string, bool>{"hello", false}));
    EXPECT_FALSE(stream->poll()) << "taken once";
    // More speech gives the same text: no second partial.
    stream->append(voice);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(stream->poll());
    auto lent = stream->take_recognizer();
    ASSERT_TRUE(lent && *lent);
    EXPECT_FALSE(stream->take_recognizer()) << "a second take answers none";
    EXPECT_EQ(provided.load(), 1);
    EXPECT_EQ(reclaimed.load(), 0) << "a taken recogniser is not handed back";

    // Cancelled: the thread hands its recogniser back by itself; later calls are ignored.
    auto second = partial::PartialStream::start_with_prefs_and_reclaim(16000, 1, partial::PartialConfig{}, {}, provider, reclaim);
    second->append(voice);
    ASSERT_TRUE(eventually([&] { return provided.load() == 2; }, 10s));
    second->cancel();
    ASSERT_TRUE(eventually([&] { return reclaimed.load() == 1; }, 10s));
    second->append(voice);
    EXPECT_FALSE(second->poll());
    EXPECT_FALSE(second->take_recognizer()) << "already handed back";

    // A stream that never heard a voice never fetched a model, and has none to give.
    auto silent = partial::PartialStream::start_with_prefs_and_reclaim(16000, 1, partial::PartialConfig{}, {}, provider, reclaim);
    silent->append(std::vector<float>(16000, 0.0f));
    EXPECT_FALSE(silent->take_recognizer());
    EXPECT_EQ(provided.load(), 2);
}

TEST(PartialStreamLimit, TwiceTheWindowInWholeFramesSaturating) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::chrono::milliseconds window;
        std::uint64_t limit;
    };
    for (const auto& c : std::vector<Case>{{16000, 1, 30000ms, 960000},
                                           {48000, 2, 30000ms, 5760000},
                                           {0, 0, 30000ms, 1024},
                                           {100, 3, 1000ms, 3072},
                                           {4'000'000'000u, 65535, std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max()),
                                            std::numeric_limits<std::uint64_t>::max()}}) {
        EXPECT_EQ(partial::buffer_limit(c.rate, c.channels, c.window), c.limit) << c.rate << "/" << c.channels;
    }
}

}  // namespace
}  // namespace tolvar::speech
