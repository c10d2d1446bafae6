#include "speech/service.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include "bridge/speech.h"
#include "engine/memory_guard.h"
#include "engine/test_notes.h"
#include "speech/capture.h"
#include "speech/platform/system.h"
#include "speech/wav.h"
#include "speech/whisper_recognizer.h"

namespace tolvar::speech {
namespace fs = std::filesystem;
namespace {

SpeechError kind(SpeechError::Kind k) { return SpeechError::of(k); }

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileIdentity out{path, static_cast<std::uint64_t>(st.st_size), std::nullopt};
    out.modified = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return out;
}

bool FileIdentity::same_file(const FileIdentity& other) const {
    if (size != other.size || modified != other.modified) return false;
    return path == other.path || path.native() == other.path.native();
}

std::size_t voiced_frames(std::span<const float> samples) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + voice_frame <= samples.size(); at += voice_frame) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + voice_frame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        if (std::sqrt(sum / voice_frame) > static_cast<double>(voice_rms)) ++count;
    }
    return count;
}

SpeechResult<RecognizerPtr> load_recognizer(const fs::path& path) {
    // The system's own recogniser; where the platform has none it answers unavailable.
    if (path.empty()) return RecognizerPtr(std::make_shared<platform::SystemRecognizer>());
#if TOLVAR_TEST_HOOKS
    engine::test_notes::note_speech_model_load(path.filename().string());
#endif
    auto loaded = WhisperRecognizer::load(path);
    if (!loaded) return std::unexpected(loaded.error());
    return RecognizerPtr(std::move(*loaded));
}

SpeechResult<void> system_memory_guard(std::uint64_t bytes) {
    auto verdict = engine::guard::check_system(bytes, engine::guard::GuardLog::on_change);
    if (verdict.allowed()) return {};
    const auto& refusal = std::get<engine::guard::MemoryRefusal>(verdict.value);
    if (const auto* short_of = std::get_if<engine::guard::MemoryRefusal::NotEnough>(&refusal.value))
        return std::unexpected(SpeechError::not_enough_memory(short_of->needed, short_of->available));
    return std::unexpected(SpeechError::not_enough_memory(bytes, 0));
}

SpeechServiceParts production_parts(std::shared_ptr<model_store::SpeechModels> models, SpeechLanguagePrefs languages) {
    SpeechServiceParts parts;
    parts.loader = load_recognizer;
    parts.memory_guard = system_memory_guard;
    parts.active_model = [models]() -> std::optional<ActiveSpeechModel> {
        auto active = models->active();
        if (!active) return std::nullopt;
        return ActiveSpeechModel{active->id, active->memory_bytes, models->path(active->id)};
    };
    parts.models = std::move(models);
    parts.device_speech_probe = [] { return tolvar_speech_available() == 1; };
    parts.languages = std::move(languages);
    parts.recorder = std::make_shared<capture::InputRecorder>();
    parts.partial = partial::PartialConfig{};
    parts.live_factory = [](std::uint32_t rate, std::uint16_t channels,
                            const std::optional<std::string>& language) -> std::unique_ptr<LiveRecogniser> {
        std::optional<std::string_view> spoken;
        if (language) spoken = *language;
        return platform::SystemLive::start(rate, channels, spoken);
    };
#if TOLVAR_TEST_HOOKS
    // "METER_MS,CAP_MS": a quicker meter and an earlier cap for tests of the whole app.
    if (const char* limits = std::getenv("TOLVAR_TEST_SPEECH_LIMITS")) {
        long meter = 0, cap = 0;
        if (std::sscanf(limits, "%ld,%ld", &meter, &cap) == 2 && meter > 0 && cap > 0) {
            parts.meter_interval = std::chrono::milliseconds(meter);
            parts.listen_cap = std::chrono::milliseconds(cap);
        }
    }
#endif
    return parts;
}



bool SpeechService::Cache::fresh(const Entry& e, const std::optional<FileIdentity>& current) const {
    return current && e.identity.same_file(*current) && now() - e.handed_back < cache_idle_limit;
}

bool SpeechService::Cache::check(const fs::path& path) {
    if (path.empty()) return false;
    auto current = FileIdentity::of(path);
    std::optional<Entry> dropped;
    std::lock_guard hold(lock);
    if (entry && fresh(*entry, current)) return true;
    dropped.swap(entry);
    return false;
}

SpeechResult<RecognizerPtr> SpeechService::Cache::take_or_load(const fs::path& path) {
    if (!path.empty()) {
        auto current = FileIdentity::of(path);
        std::optional<Entry> taken;
        {
            std::lock_guard hold(lock);
            taken.swap(entry);
        }
        // A stale or foreign entry is dropped outside the lock: freeing a model takes a while.
        if (taken && fresh(*taken, current)) return std::move(taken->recognizer);
    }
    return loader(path);
}

void SpeechService::Cache::hand_back(const fs::path& path, RecognizerPtr recognizer) {
    if (path.empty() || !recognizer) return;
    auto identity = FileIdentity::of(path);
    if (!identity) return;
    std::optional<Entry> old;
    {
        std::lock_guard hold(lock);
        old.swap(entry);
        entry = Entry{*identity, now(), std::move(recognizer)};
    }
}

void SpeechService::Cache::unload() {
    std::optional<Entry> old;
    std::lock_guard hold(lock);
    old.swap(entry);
}

bool SpeechService::check(const fs::path& path) { return cache_->check(path); }
SpeechResult<RecognizerPtr> SpeechService::take_or_load(const fs::path& path) { return cache_->take_or_load(path); }
void SpeechService::hand_back(const fs::path& path, RecognizerPtr recognizer) { cache_->hand_back(path, std::move(recognizer)); }
void SpeechService::unload_recognizer() { cache_->unload(); }

EnginePref SpeechService::engine_pref() const {
    std::lock_guard hold(prefs_lock_);
    return engine_pref_;
}

SpeechLanguagePrefs SpeechService::language_prefs() const {
    std::lock_guard hold(prefs_lock_);
    return languages_;
}

void SpeechService::set_engine_pref(EnginePref pref) {
    std::lock_guard hold(prefs_lock_);
    engine_pref_ = pref;
}

void SpeechService::set_language_prefs(SpeechLanguagePrefs prefs) {
    std::lock_guard hold(prefs_lock_);
    languages_ = std::move(prefs);
}

void SpeechService::set_microphone_gate(std::shared_ptr<MicrophoneGate> gate) {
    std::lock_guard hold(gate_lock_);
    if (!gate_) gate_ = std::move(gate);
}

std::optional<ActiveSpeechModel> SpeechService::active() const {
    return parts_.active_model ? parts_.active_model() : std::nullopt;
}

bool SpeechService::device_speech_wanted() const {
    return engine_pref() != EnginePref::whisper && parts_.device_speech_probe && parts_.device_speech_probe();
}

SpeechResult<void> SpeechService::prepare_whisper(bool device) {
    if (device) return {};
    auto active = this->active();
    if (!active) {
        unload_recognizer();
        return std::unexpected(kind(SpeechError::Kind::ModelMissing));
    }
    if (active->path && check(*active->path)) return {};
    return parts_.memory_guard ? parts_.memory_guard(active->memory_bytes) : SpeechResult<void>{};
}

SpeechResult<std::string> SpeechService::transcribe_decoded(std::span<const float> samples) {
    auto result = transcribe_decoded_with_lang(samples, nullptr);
    if (!result) return std::unexpected(result.error());
    return std::move(result->text);
}

audio_file::AudioResult<std::string> SpeechService::transcribe_audio(const fs::path& path, std::string_view bytes) {
    auto samples = audio_file::decode_recording(path, bytes);
    if (!samples) return std::unexpected(samples.error());
    auto text = transcribe_decoded(*samples);
    if (!text) return std::unexpected(audio_failure_from(text.error()));
    return std::move(*text);
}

audio_file::AudioResult<std::string> SpeechService::transcribe_audio_bytes(std::span<const std::uint8_t> bytes) {
    return recordings::transcribe_recording(*this, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SpeechResult<Transcript> SpeechService::transcribe_decoded_with_lang(std::span<const float> samples, CancelFlag cancel) {
    if (!parts_.available) return std::unexpected(kind(SpeechError::Kind::Unavailable));
    if (voiced_frames(samples) < min_voiced_frames) return std::unexpected(kind(SpeechError::Kind::NothingHeard));
    const bool device = device_speech_wanted();
    if (auto prepared = prepare_whisper(device); !prepared) return std::unexpected(prepared.error());

    fs::path path;
    std::optional<std::string> language;
    const auto languages = language_prefs();
    if (device) {
        if (languages.spoken) language = normalize_language_code(*languages.spoken);
    } else {
        auto active = this->active();
        if (!active || !active->path) return std::unexpected(kind(SpeechError::Kind::ModelMissing));
        path = *active->path;
        language = languages.whisper_language(samples.size() * 1000 / recogniser_rate);
    }
    auto recognizer = take_or_load(path);
    if (!recognizer) return std::unexpected(recognizer.error());

    auto result = cancel ? (*recognizer)->transcribe_with_lang_cancelable(samples, language, cancel)
                         : (*recognizer)->transcribe_with_lang(samples, language);
    // A recogniser that failed is dropped, not cached; there is no fallback here.
    if (!result) return std::unexpected(result.error());
    if (!device) hand_back(path, std::move(*recognizer));
    result->text = clean_transcript(result->text);
    if (result->text.empty()) return std::unexpected(kind(SpeechError::Kind::NothingHeard));
    return result;
}

}  // namespace tolvar::speech
