// The speech service's dictation sessions and its status: start, the meter
// thread, stop with its one transcription, cancel.
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app_log.h"
#include "speech/service.h"
#include "speech/whisper_recognizer.h"
#include "thread_name.h"

namespace tolvar::speech {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Partial = std::pair<std::string, bool>;

namespace {

std::unexpected<SpeechError> session_failure(SpeechError::Kind kind) { return std::unexpected(SpeechError::of(kind)); }

// Loudness of a stretch of samples on a -60..0 dBFS scale.
float level_of(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    if (!(rms > std::ldexp(1.0, -150))) return 0.0f;
    return static_cast<float>(std::clamp((20.0 * std::log10(rms) + 60.0) / 60.0, 0.0, 1.0));
}

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string_view microphone_text(MicrophoneState state) {
    switch (state) {
        case MicrophoneState::granted: return "granted";
        case MicrophoneState::refused: return "refused";
        case MicrophoneState::not_asked: break;
    }
    return "not_asked";
}

json::Value to_json(const LevelEvent& event) {
    json::Value out = json::Value::object();
    out["level"] = std::isfinite(event.level) ? json::Value(std::clamp(event.level, 0.0f, 1.0f)) : json::Value(nullptr);
    out["elapsedMs"] = event.elapsed_ms;
    out["capped"] = event.capped;
    out["ended"] = event.ended;
    if (event.partial) {
        out["partialText"] = event.partial->first;
        out["partialFinal"] = event.partial->second;
    }
    return out;
}

json::Value to_json(const Transcription& t) {
    json::Value out = json::Value::object();
    out["text"] = t.text;
    out["capped"] = t.capped;
    if (t.detected_language) out["detectedLanguage"] = *t.detected_language;
    if (t.stt_ms) out["sttMs"] = *t.stt_ms;
    if (t.stt_engine) out["sttEngine"] = *t.stt_engine;
    return out;
}

json::Value to_json(const SpeechModelView& v) {
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["sizeBytes"] = v.size_bytes;
    out["installed"] = v.installed;
    out["active"] = v.active;
    out["licence"] = v.licence;
    out["fit"] = v.fit;
    return out;
}

json::Value to_json(const SpeechStatus& s) {
    json::Value out = json::Value::object();
    out["available"] = s.available;
    out["installed"] = s.installed ? to_json(*s.installed) : json::Value(nullptr);
    out["offered"] = to_json(s.offered);
    json::Value models = json::Value::array();
    for (const auto& m : s.models) models.push_back(to_json(m));
    out["models"] = std::move(models);
    out["microphone"] = microphone_text(s.microphone);
    out["deviceSpeechAvailable"] = s.device_speech_available;
    if (s.device_speech_id) out["deviceSpeechId"] = *s.device_speech_id;
    out["activeEngine"] = s.active_engine;
    return out;
}

// What the session, the microphone's callback and the meter share.
struct SpeechService::Live {
    Clock::time_point started;
    std::function<Clock::time_point()> now;
    std::shared_ptr<LevelSink> sink;

    std::mutex samples_lock;
    std::vector<float> samples;
    std::size_t metered = 0;  // samples the meter has measured

    std::mutex recording_lock;
    std::unique_ptr<Recording> recording;
    std::mutex format_lock;
    std::optional<RecordingFormat> format;

    std::mutex stream_lock;
    std::unique_ptr<LiveRecogniser> stream;
    std::size_t stream_fed = 0;  // samples the stream was given when it was installed

    std::mutex latest_lock;
    std::optional<Partial> latest;
    std::mutex sent_lock;
    std::optional<Partial> last_sent;

    std::atomic<bool> capped{false};
    std::atomic<bool> running{true};

    // Stops the microphone if it still runs; its format is kept.
    void finish_recording() {
        std::lock_guard hold(recording_lock);
        if (!recording) return;
        const RecordingFormat format_now = recording->finish();
        recording.reset();
        std::lock_guard keep(format_lock);
        format = format_now;
    }
};

struct SpeechService::ListenSession {
    std::optional<fs::path> stream_path;
    std::shared_ptr<Live> live;
    std::thread meter;
    bool device = false;

    // A session dropped without finishing its capture still ends its meter.
    ~ListenSession() {
        if (!meter.joinable()) return;
        live->running.store(false);
        meter.join();
    }
};

struct SpeechService::Captured {
    std::vector<float> samples;
    std::uint32_t rate = recogniser_rate;
    std::uint16_t channels = 1;
    bool capped = false;
    std::unique_ptr<LiveRecogniser> stream;
};

void SpeechService::meter_loop(std::shared_ptr<Live> live, std::chrono::milliseconds interval, std::chrono::milliseconds cap) {
    thread_name::set_current("tolvar-speech-meter");
    const auto cap_ms = static_cast<std::uint64_t>(cap.count());
    // The beat starts with this thread: opening the microphone took its time already.
    auto next = live->now();
    for (;;) {
        const std::uint64_t elapsed = ms_between(live->started, live->now());
        LevelEvent event;
        {
            std::lock_guard hold(live->samples_lock);
            std::span<const float> fresh(live->samples);
            event.level = level_of(fresh.subspan(std::min(live->metered, fresh.size())));
            live->metered = live->samples.size();
        }
        if (elapsed < cap_ms) {
            bool lost = false;
            {
                std::lock_guard hold(live->recording_lock);
                lost = live->recording && live->recording->lost();
            }
            if (lost) {
                live->finish_recording();
                event.ended = true;
            }
        } else {
            live->capped.store(true);
            live->finish_recording();
            event.capped = true;
        }
        {
            std::lock_guard stream(live->stream_lock);
            std::optional<Partial> polled = live->stream ? live->stream->poll() : std::nullopt;
            std::lock_guard latest(live->latest_lock);
            if (polled) live->latest = std::move(polled);
            std::lock_guard sent(live->sent_lock);
            if (live->latest != live->last_sent) {
                live->last_sent = live->latest;
                event.partial = live->latest;
            }
        }
        event.elapsed_ms = std::min(elapsed, cap_ms);
        if (*live->sink) (*live->sink)(event);
        if (event.capped || event.ended) {
            live->running.store(false);
            return;
        }
        // The next tick on a fixed beat, so the events do not drift; a tick
        // missed under load is skipped, never sent in a burst.
        next += interval;
        if (const auto now = live->now(); next <= now) next = now + interval;
        while (live->running.load()) {
            const auto now = live->now();
            if (now >= next) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(10)));
        }
        if (!live->running.load()) return;
    }
}

SpeechService::Captured SpeechService::finish_capture(ListenSession& session) {
    auto& live = *session.live;
    live.running.store(false);
    if (session.meter.joinable()) session.meter.join();
    Captured out;
    out.capped = live.capped.load();
    live.finish_recording();
    {
        std::lock_guard hold(live.format_lock);
        if (live.format) {
            out.rate = live.format->sample_rate;
            out.channels = live.format->channels;
        }
    }
    {
        std::lock_guard hold(live.stream_lock);
        out.stream = std::move(live.stream);
    }
    {
        std::lock_guard hold(live.samples_lock);
        out.samples = std::move(live.samples);
        live.samples.clear();
    }
    return out;
}

SpeechResult<void> SpeechService::start(LevelSink sink) {
    bool idle = false;
    if (!starting_.compare_exchange_strong(idle, true)) return session_failure(SpeechError::Kind::AlreadyListening);
    struct ClearStarting {
        std::atomic<bool>& flag;
        ~ClearStarting() { flag.store(false); }
    } clear_starting{starting_};
    {
        std::lock_guard hold(session_lock_);
        if (session_) return session_failure(SpeechError::Kind::AlreadyListening);
        cancel_during_start_.store(false);
    }

    const bool device = device_speech_wanted();
    if (auto prepared = prepare_whisper(device); !prepared) return std::unexpected(prepared.error());
    std::shared_ptr<MicrophoneGate> gate;
    {
        std::lock_guard hold(gate_lock_);
        gate = gate_;
    }
    if (gate) {
        if (auto allowed = gate->check(device); !allowed) {
            if (allowed.error().kind == SpeechError::Kind::PermissionDenied) microphone_.store(MicrophoneState::refused);
            return std::unexpected(allowed.error());
        }
    }

    auto live = std::make_shared<Live>();
    live->now = parts_.now;
    live->started = parts_.now();
    live->sink = std::make_shared<LevelSink>(std::move(sink));
    if (!parts_.recorder) return session_failure(SpeechError::Kind::NoMicrophone);
    // The callback holds the shared state weakly: a recording left running by
    // a server that stopped answering must not keep the session alive.
    std::weak_ptr<Live> weak = live;
    auto recording = parts_.recorder->start([weak](std::span<const float> block) {
        auto live = weak.lock();
        if (!live) return;
        std::size_t upto = 0;
        {
            std::lock_guard hold(live->samples_lock);
            live->samples.insert(live->samples.end(), block.begin(), block.end());
            upto = live->samples.size();
        }
        std::lock_guard hold(live->stream_lock);
        // A block already in what the stream was first fed is not given twice.
        if (live->stream && upto > live->stream_fed) live->stream->append(block);
    });
    if (!recording) {
        if (recording.error().kind == SpeechError::Kind::PermissionDenied) microphone_.store(MicrophoneState::refused);
        return std::unexpected(recording.error());
    }
    microphone_.store(MicrophoneState::granted);

    auto session = std::make_unique<ListenSession>();
    session->device = device;
    session->live = live;
    if (auto format = (*recording)->format()) {
        std::unique_ptr<LiveRecogniser> stream;
        if (device && parts_.live_factory) {
            const auto spoken = language_prefs().spoken;
            stream = parts_.live_factory(format->sample_rate, format->channels,
                                         spoken ? normalize_language_code(*spoken) : std::nullopt);
        } else if (!device && parts_.partial) {
            auto model = active();
            if (model && model->path) {
                const fs::path path = *model->path;
                stream = partial::PartialStream::start_with_prefs_and_reclaim(
                    format->sample_rate, format->channels, *parts_.partial, language_prefs(),
                    [cache = cache_, path] { return cache->take_or_load(path); },
                    [cache = cache_, path](RecognizerPtr recognizer) { cache->hand_back(path, std::move(recognizer)); });
                if (stream) session->stream_path = path;
            }
        }
        if (stream) {
            std::lock_guard hold(live->stream_lock);
            std::lock_guard samples(live->samples_lock);
            stream->append(live->samples);
            live->stream_fed = live->samples.size();
            live->stream = std::move(stream);
        }
    }
    {
        std::lock_guard hold(live->recording_lock);
        live->recording = std::move(*recording);
    }
    try {
        session->meter = std::thread(meter_loop, live, parts_.meter_interval, parts_.listen_cap);
    } catch (const std::system_error& e) {
        auto captured = finish_capture(*session);
        if (captured.stream) captured.stream->cancel();
        return std::unexpected(SpeechError::engine_failed(fmt::format("could not start listening: {}", e.what())));
    }

    std::unique_ptr<ListenSession> replaced;
    {
        std::lock_guard hold(session_lock_);
        if (!cancel_during_start_.exchange(false)) {
            replaced = std::move(session_);
            session_ = std::move(session);
            return {};
        }
    }
    auto captured = finish_capture(*session);
    if (captured.stream) captured.stream->cancel();
    return session_failure(SpeechError::Kind::NotListening);
}

void SpeechService::cancel() {
    std::unique_ptr<ListenSession> session;
    {
        std::lock_guard hold(session_lock_);
        session = std::move(session_);
        {
            std::lock_guard flags(in_flight_lock_);
            for (const auto& flag : in_flight_) flag->store(true);
        }
        if (!session && starting_.load()) cancel_during_start_.store(true);
    }
    if (!session) return;
    auto captured = finish_capture(*session);
    // A partial stream hands its recogniser back to the cache by itself.
    if (captured.stream) captured.stream->cancel();
}

SpeechResult<Transcription> SpeechService::stop() {
    std::unique_ptr<ListenSession> session;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard hold(session_lock_);
        if (!session_) return session_failure(SpeechError::Kind::NotListening);
        session = std::move(session_);
        std::lock_guard flags(in_flight_lock_);
        in_flight_.push_back(flag);
    }
    struct TranscriptionCancelGuard {
        SpeechService& service;
        const std::shared_ptr<std::atomic<bool>>& flag;
        ~TranscriptionCancelGuard() {
            std::lock_guard flags(service.in_flight_lock_);
            std::erase(service.in_flight_, flag);
        }
    } guard{*this, flag};
    const auto began = parts_.now();
    auto captured = finish_capture(*session);
    return transcribe_captured(std::move(captured), session->device, session->stream_path, flag, began);
}

SpeechResult<Transcription> SpeechService::transcribe_captured(Captured captured, bool device,
                                                               const std::optional<fs::path>& stream_path,
                                                               const CancelFlag& cancel, Clock::time_point began) {
    std::optional<RecognizerPtr> reclaimed;
    if (captured.stream) {
        reclaimed = captured.stream->take_recognizer();
        captured.stream.reset();
    }
    auto cancelled = [&] { return cancel->load(); };
    // Whatever recogniser came back from the stream goes back to the cache when no transcription uses it.
    auto return_reclaimed = [&] {
        if (reclaimed && *reclaimed && stream_path) cache_->hand_back(*stream_path, std::move(*reclaimed));
        reclaimed.reset();
    };
    if (cancelled()) {
        return_reclaimed();
        return session_failure(SpeechError::Kind::NotListening);
    }

    const std::uint32_t rate = std::max<std::uint32_t>(captured.rate, 1);
    const std::uint16_t channels = std::max<std::uint16_t>(captured.channels, 1);
    const std::uint64_t cap_ms = static_cast<std::uint64_t>(parts_.listen_cap.count());
    std::uint64_t frames = captured.samples.size() / channels;
    std::uint64_t duration_ms = frames * 1000 / rate;
    if (duration_ms > cap_ms) {
        const std::uint64_t keep = cap_ms * rate / 1000 * channels;
        captured.samples.resize(std::min<std::uint64_t>(keep, captured.samples.size()));
    }
    const bool capped = captured.capped || duration_ms >= cap_ms;
    duration_ms = std::min(duration_ms, cap_ms);

    std::vector<float> mono = to_mono_16k(captured.samples, rate, channels);
    captured.samples = {};
    if (mono.size() >= 8000 && std::all_of(mono.begin(), mono.end(), [](float s) { return s == 0.0f; })) {
        return_reclaimed();
        microphone_.store(MicrophoneState::refused);
        return session_failure(SpeechError::Kind::PermissionDenied);
    }
    if (mono.size() < voice_frame || voiced_frames(mono) < min_voiced_frames) {
        return_reclaimed();
        return session_failure(SpeechError::Kind::NothingHeard);
    }

    const auto languages = language_prefs();
    // Steps 7 to 10 for one engine: pick the recogniser, transcribe, give it back.
    auto run = [&](bool on_device) -> SpeechResult<Transcript> {
        RecognizerPtr recognizer;
        std::optional<fs::path> back_to;
        if (reclaimed && *reclaimed && !on_device) {
            recognizer = std::move(*reclaimed);
            back_to = stream_path;
            reclaimed.reset();
        } else if (on_device) {
            if (cancelled()) return session_failure(SpeechError::Kind::NotListening);
            auto loaded = parts_.loader(fs::path());
            if (!loaded) return std::unexpected(loaded.error());
            recognizer = std::move(*loaded);
        } else {
            auto model = active();
            if (!model) {
                unload_recognizer();
                return session_failure(SpeechError::Kind::ModelMissing);
            }
            if (!model->path) return session_failure(SpeechError::Kind::ModelMissing);
            if (!cache_->check(*model->path) && parts_.memory_guard) {
                if (auto fits = parts_.memory_guard(model->memory_bytes); !fits) return std::unexpected(fits.error());
            }
            if (cancelled()) return session_failure(SpeechError::Kind::NotListening);
            auto loaded = cache_->take_or_load(*model->path);
            if (!loaded) return std::unexpected(loaded.error());
            recognizer = std::move(*loaded);
            back_to = *model->path;
        }
        std::optional<std::string> hint;
        if (on_device) {
            if (languages.spoken) hint = normalize_language_code(*languages.spoken);
        } else {
            hint = languages.whisper_language(duration_ms);
        }
        if (cancelled()) {
            if (!on_device && back_to) cache_->hand_back(*back_to, std::move(recognizer));
            return session_failure(SpeechError::Kind::NotListening);
        }
        auto result = recognizer->transcribe_with_lang_cancelable(mono, hint, cancel);
        if (!on_device && back_to) cache_->hand_back(*back_to, std::move(recognizer));
        if (cancelled()) return session_failure(SpeechError::Kind::NotListening);
        if (result) {
            auto detected = result->language ? normalize_language_code(*result->language) : std::nullopt;
            result->language = detected ? detected : hint;
        }
        return result;
    };

    bool used_device = device;
    auto result = run(device);
    if (!result && device && result.error().kind == SpeechError::Kind::Unavailable) {
        used_device = false;
        result = run(false);
    }
    return_reclaimed();
    if (!result) return std::unexpected(result.error());

    Transcription out;
    out.text = clean_transcript(result->text);
    if (out.text.empty()) return session_failure(SpeechError::Kind::NothingHeard);
    out.capped = capped;
    out.detected_language = result->language;
    if (used_device) {
        out.stt_engine = std::string(device_speech_id);
    } else {
        auto model = active();
        out.stt_engine = model ? model->id : std::string(offered_model_id);
    }
    out.stt_ms = ms_between(began, parts_.now());
    app_log::write(app_log::Category::Voice, fmt::format("engine={} stt={}ms", *out.stt_engine, *out.stt_ms));
    return out;
}

SpeechModelView SpeechService::model_row(const model_store::SpeechModel& entry, const std::optional<ActiveSpeechModel>& active,
                                         bool ask_guard) const {
    SpeechModelView row;
    row.id = entry.id;
    row.name = entry.name;
    row.size_bytes = entry.size_bytes;
    row.licence = entry.licence;
    row.installed = parts_.models && parts_.models->is_installed(entry);
    row.active = active && active->id == entry.id;
    bool fits = entry.id == offered_model_id;
    if (!fits && ask_guard) fits = !parts_.memory_guard || parts_.memory_guard(entry.memory_bytes).has_value();
    row.fit = fits ? "fits" : "tight";
    return row;
}

SpeechStatus SpeechService::status() {
    SpeechStatus out;
    out.available = parts_.available;
    out.microphone = microphone_.load();
    const auto& list = model_store::speech_models();
    const bool device = device_speech_wanted();
    const auto active = this->active();
    const SpeechModelView device_row{std::string(device_speech_id), std::string(device_speech_name), 0, true, true,
                                     std::string(device_speech_vendor), "fits"};
    if (device) {
        out.installed = device_row;
        out.offered = device_row;
        out.active_engine = std::string(device_speech_id);
        out.device_speech_available = true;
        out.device_speech_id = std::string(device_speech_id);
        for (const auto& entry : list) {
            auto row = model_row(entry, std::nullopt, true);
            if (!row.installed) continue;
            row.active = false;
            out.models.push_back(std::move(row));
        }
        return out;
    }
    for (const auto& entry : list) out.models.push_back(model_row(entry, active, true));
    const model_store::SpeechModel* offered = nullptr;
    for (const auto& entry : list)
        if (entry.id == offered_model_id) offered = &entry;
    if (!offered && !list.empty()) offered = &list.front();
    if (offered) out.offered = model_row(*offered, active, true);
    if (active) {
        const model_store::SpeechModel* entry = model_store::find_model(active->id);
        if (entry) {
            out.installed = model_row(*entry, active, true);
            out.installed->installed = true;
            out.installed->active = true;
        }
    }
    out.active_engine = active ? active->id : std::string(offered_model_id);
    out.device_speech_available = parts_.device_speech_probe && parts_.device_speech_probe();
    if (parts_.device_speech_probe) out.device_speech_id = std::string(device_speech_id);
    return out;
}

SpeechService::SpeechService(SpeechServiceParts parts)
    : parts_(std::move(parts)), cache_(std::make_shared<Cache>()), engine_pref_(parts_.engine_preference),
      languages_(parts_.languages) {
    cache_->loader = parts_.loader;
    cache_->now = parts_.now;
}

SpeechService::~SpeechService() { cancel(); }

}  // namespace tolvar::speech
