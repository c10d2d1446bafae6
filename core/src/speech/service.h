// speech::service: the speech service. Dictation sessions (one at a time:
// the microphone, a level about every 100 ms with the words understood so
// far, one cleaned transcript at stop), the recogniser cache, one-shot
// transcription of audio that is already decoded, and the status the page
// shows.
//
// Loading a Whisper model is slow and large, so at most one loaded recogniser
// is kept, for at most 600 s after it was last handed back and only while its
// file is unchanged; the memory guard is asked before every load and never for
// a cached model. The cache lock is held only to look at or replace the entry,
// never while loading or transcribing. Locks are taken in one order: the
// session, then the in-flight cancel flags; no recognition runs while either
// is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core_error.h"
#include "speech/model_store.h"
#include "speech/partial.h"
#include "speech/prepare.h"
#include "speech/recognizer.h"
#include "speech/recordings.h"

namespace tolvar::speech {

// What the model store tells the service of the active Whisper model.
struct ActiveSpeechModel {
    std::string id;
    std::uint64_t memory_bytes = 0;
    std::optional<std::filesystem::path> path;  // the installed file; nothing when it is not installed
};

// (path, size, modified): equal when nothing about the file has changed.
struct FileIdentity {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds

    static std::optional<FileIdentity> of(const std::filesystem::path& path);
    bool same_file(const FileIdentity& other) const;
};

// The setting "speech_engine": only whisper changes anything, since device
// speech is used whenever it is available otherwise.
enum class EnginePref : std::uint8_t { automatic = 0, device = 1, whisper = 2 };
enum class MicrophoneState : std::uint8_t { not_asked, granted, refused };
std::string_view microphone_text(MicrophoneState state);

// The system recogniser's row wherever device speech shows.
inline constexpr std::string_view device_speech_id = "apple-on-device";
inline constexpr std::string_view device_speech_name = "Apple on-device speech";
inline constexpr std::string_view device_speech_vendor = "Apple";
// The model offered, and named, when none is active.
inline constexpr std::string_view offered_model_id = "whisper-base";

// One live event of a dictation.
struct LevelEvent {
    float level = 0;  // 0..1
    std::uint64_t elapsed_ms = 0;
    bool capped = false;
    bool ended = false;
    std::optional<std::pair<std::string, bool>> partial;  // text, final; only when it changed
};
// {level, elapsedMs, capped, ended[, partialText, partialFinal]}; a level that is not finite is null.
json::Value to_json(const LevelEvent& event);
using LevelSink = std::function<void(const LevelEvent&)>;

struct Transcription {
    std::string text;
    bool capped = false;
    std::optional<std::string> detected_language;
    std::optional<std::uint64_t> stt_ms;
    std::optional<std::string> stt_engine;
};
// {text, capped[, detectedLanguage][, sttMs][, sttEngine]}.
json::Value to_json(const Transcription& transcription);

struct SpeechModelView {
    std::string id;
    std::string name;
    std::uint64_t size_bytes = 0;
    bool installed = false;
    bool active = false;
    std::string licence;
    std::string fit;  // "fits", "tight"
    bool operator==(const SpeechModelView&) const = default;
};
json::Value to_json(const SpeechModelView& view);

struct SpeechStatus {
    bool available = true;
    std::optional<SpeechModelView> installed;
    SpeechModelView offered;
    std::vector<SpeechModelView> models;
    MicrophoneState microphone = MicrophoneState::not_asked;
    bool device_speech_available = false;
    std::optional<std::string> device_speech_id;
    std::string active_engine;
};
json::Value to_json(const SpeechStatus& status);

// Starts the system's own partial-text producer (rate, channels, spoken language); none when it cannot.
using LiveFactory =
    std::function<std::unique_ptr<LiveRecogniser>(std::uint32_t, std::uint16_t, const std::optional<std::string>&)>;

struct SpeechServiceParts {
    // path → recogniser; an empty path means the system recogniser.
    std::function<SpeechResult<RecognizerPtr>(const std::filesystem::path&)> loader;
    // bytes a load needs → allowed, or not_enough_memory.
    std::function<SpeechResult<void>(std::uint64_t)> memory_guard;
    std::function<std::optional<ActiveSpeechModel>()> active_model;
    // The model store, for which listed models are installed; none: none is.
    std::shared_ptr<model_store::SpeechModels> models;
    // Whether the system's on-device recogniser can run; none: it is not wanted.
    std::function<bool()> device_speech_probe;
    EnginePref engine_preference = EnginePref::automatic;
    SpeechLanguagePrefs languages;
    bool available = true;
    // The microphone; none: every session fails to start with no_microphone.
    std::shared_ptr<Recorder> recorder;
    // Whisper partial text; none: sessions show the level only.
    std::optional<partial::PartialConfig> partial;
    LiveFactory live_factory;
    // The meter's tick and the longest a session listens.
    std::chrono::milliseconds meter_interval{100};
    std::chrono::milliseconds listen_cap{120000};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The production loader (Whisper from a file; the system recogniser for an
// empty path) and memory guard.
SpeechResult<RecognizerPtr> load_recognizer(const std::filesystem::path& path);
SpeechResult<void> system_memory_guard(std::uint64_t bytes);
// The production parts around the model store: its active model, the real
// loader and guard, the default microphone and partial text.
SpeechServiceParts production_parts(std::shared_ptr<model_store::SpeechModels> models, SpeechLanguagePrefs languages);

class SpeechService final : public recordings::AudioTranscriber, public recordings::PcmTranscriber {
public:
    static constexpr std::chrono::seconds cache_idle_limit{600};

    explicit SpeechService(SpeechServiceParts parts);
    ~SpeechService() override;
    SpeechService(const SpeechService&) = delete;
    SpeechService& operator=(const SpeechService&) = delete;

    void set_engine_pref(EnginePref pref);
    void set_language_prefs(SpeechLanguagePrefs prefs);
    // Only the first gate is kept.
    void set_microphone_gate(std::shared_ptr<MicrophoneGate> gate);

    // A dictation: events go to sink on the meter thread until capture ends.
    SpeechResult<void> start(LevelSink sink);
    SpeechResult<Transcription> stop();
    // Ends the session without a transcript and stops transcriptions under way.
    void cancel();
    SpeechStatus status();

    SpeechResult<void> prepare_whisper(bool device);
    SpeechResult<RecognizerPtr> take_or_load(const std::filesystem::path& path);
    bool check(const std::filesystem::path& path);
    void hand_back(const std::filesystem::path& path, RecognizerPtr recognizer);
    void unload_recognizer();

    SpeechResult<std::string> transcribe_decoded(std::span<const float> samples);
    SpeechResult<std::string> transcribe_pcm(std::span<const float> samples) override { return transcribe_decoded(samples); }
    // A recording (an audio document, a picked file) at path, its bytes beside:
    // decoded by the system decoder, else as WAV (the only reader when the
    // path is empty), then as above. recordings::transcribe_recording gives it
    // the private copy the system decoder reads.
    audio_file::AudioResult<std::string> transcribe_audio(const std::filesystem::path& path, std::string_view bytes) override;
    // A recording held in memory (an audio document): every format the system
    // decoder reads, through a private copy that lives only for the call.
    audio_file::AudioResult<std::string> transcribe_audio_bytes(std::span<const std::uint8_t> bytes);
    // The same with the detected language and a cancel flag the caller may set.
    SpeechResult<Transcript> transcribe_decoded_with_lang(std::span<const float> samples, CancelFlag cancel);

private:
    // The one loaded recogniser kept between uses.
    struct Cache {
        struct Entry {
            FileIdentity identity;
            std::chrono::steady_clock::time_point handed_back;
            RecognizerPtr recognizer;
        };
        std::function<SpeechResult<RecognizerPtr>(const std::filesystem::path&)> loader;
        std::function<std::chrono::steady_clock::time_point()> now;
        std::mutex lock;
        std::optional<Entry> entry;

        bool fresh(const Entry& e, const std::optional<FileIdentity>& current) const;
        bool check(const std::filesystem::path& path);
        SpeechResult<RecognizerPtr> take_or_load(const std::filesystem::path& path);
        void hand_back(const std::filesystem::path& path, RecognizerPtr recognizer);
        void unload();
    };
    struct Live;
    struct ListenSession;
    struct Captured;

    bool device_speech_wanted() const;
    EnginePref engine_pref() const;
    SpeechLanguagePrefs language_prefs() const;
    std::optional<ActiveSpeechModel> active() const;
    static void meter_loop(std::shared_ptr<Live> live, std::chrono::milliseconds interval, std::chrono::milliseconds cap);
    static Captured finish_capture(ListenSession& session);
    SpeechResult<Transcription> transcribe_captured(Captured captured, bool device,
                                                    const std::optional<std::filesystem::path>& stream_path,
                                                    const CancelFlag& cancel, std::chrono::steady_clock::time_point began);
    SpeechModelView model_row(const model_store::SpeechModel& entry, const std::optional<ActiveSpeechModel>& active,
                              bool ask_guard) const;

    SpeechServiceParts parts_;
    // Shared with the partial stream's thread, which may outlive a session.
    std::shared_ptr<Cache> cache_;

    mutable std::mutex prefs_lock_;
    EnginePref engine_pref_;
    SpeechLanguagePrefs languages_;

    std::mutex gate_lock_;
    std::shared_ptr<MicrophoneGate> gate_;

    std::mutex session_lock_;
    std::unique_ptr<ListenSession> session_;
    std::mutex in_flight_lock_;
    std::vector<std::shared_ptr<std::atomic<bool>>> in_flight_;

    std::atomic<MicrophoneState> microphone_{MicrophoneState::not_asked};
    std::atomic<bool> starting_{false};
    std::atomic<bool> cancel_during_start_{false};
};

// Voice check before any model is prepared: at least this many 20 ms frames above the voice level.
inline constexpr std::size_t min_voiced_frames = 15;
std::size_t voiced_frames(std::span<const float> samples);

}  // namespace tolvar::speech
