// speech_start, speech_stop, speech_input_cancel, speech_status,
// speech_model_download, speech_model_pause, speech_model_use,
// speech_model_delete, speech_downloads_list and speech_open_settings.
#include "commands/speech.h"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app_log.h"
#include "chat_app/chat_app.h"
#include "download_keepalive/keepalive.h"
#include "ipc/decode.h"
#include "settings/store.h"
#include "shell/system_opener.h"
#include "speech/model_store.h"
#include "speech/service.h"
#include "thread_name.h"

namespace tolvar::commands::speech_commands {

namespace {

using ipc::Invocation;
using ipc::Outcome;
using speech::SpeechError;
namespace store = speech::model_store;

std::unexpected<ipc::CommandFailure> speech_refusal(const SpeechError& error) {
    return std::unexpected(ipc::CommandFailure(ipc::RecordFailure{error.to_json()}));
}
std::unexpected<ipc::CommandFailure> speech_refusal(SpeechError::Kind kind) { return speech_refusal(SpeechError::of(kind)); }

constexpr std::string_view start_ended = "starting the microphone ended unexpectedly";
constexpr std::string_view stop_ended = "the speech transcription ended unexpectedly";
constexpr std::string_view cancel_ended = "cancelling speech ended unexpectedly";

// Settings that cannot be read count as no preference.
speech::SpeechLanguagePrefs load_language_prefs(db::ChatDb& db) {
    auto read = db.with_conn([](db::Connection& conn) -> Result<speech::SpeechLanguagePrefs> {
        tolvar::settings::SettingsStore settings(conn);
        speech::SpeechLanguagePrefs prefs;
        if (auto spoken = TRY(settings.spoken_language())) prefs.spoken = std::move(*spoken);
        prefs.interface = display_language_code(TRY(settings.language()));
        return prefs;
    });
    return read.value_or(speech::SpeechLanguagePrefs{});
}

speech::EnginePref load_engine_pref(db::ChatDb& db) {
    auto engine = db.with_conn([](db::Connection& conn) { return tolvar::settings::SettingsStore(conn).speech_engine(); });
    if (!engine || !*engine) return speech::EnginePref::automatic;
    if (**engine == "device") return speech::EnginePref::device;
    if (**engine == "whisper") return speech::EnginePref::whisper;
    return speech::EnginePref::automatic;
}

struct VoiceTurnTelemetry {
    std::string engine;
    std::uint64_t stt_ms = 0;
    std::uint64_t first_sentence_ms = 0;
    std::uint64_t total_turn_ms = 0;
};

json::Parsed<VoiceTurnTelemetry> read_voice_turn(const json::Value& value) {
    auto reader = TRY(ipc::RecordReader::open(value, "struct VoiceTurnTelemetry",
                                              {"engine", "sttMs", "firstSentenceMs", "totalTurnMs"}));
    VoiceTurnTelemetry out;
    out.engine = TRY(reader.required<std::string>("engine"));
    out.stt_ms = TRY(reader.required<std::uint64_t>("sttMs"));
    out.first_sentence_ms = TRY(reader.required<std::uint64_t>("firstSentenceMs"));
    out.total_turn_ms = TRY(reader.required<std::uint64_t>("totalTurnMs"));
    return out;
}

Outcome start(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto channel = TRY(in.channel("onEvent"));
    auto service = app->speech;
    if (!service) return speech_refusal(SpeechError::Kind::Unavailable);
    auto languages = load_language_prefs(*app->store);
    auto engine = load_engine_pref(*app->store);
    auto started = in.run_blocking([service, languages, engine, channel = std::move(channel)]() mutable {
        service->set_language_prefs(std::move(languages));
        service->set_engine_pref(engine);
        // A page that closed the channel loses only the events.
        return service->start([channel = std::move(channel)](const speech::LevelEvent& event) {
            (void)channel.send(speech::to_json(event));
        });
    });
    if (!started) return speech_refusal(SpeechError::engine_failed(std::string(start_ended)));
    if (!*started) return speech_refusal(started->error());
    return json::Value(nullptr);
}

Outcome stop(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto service = app->speech;
    if (!service) return speech_refusal(SpeechError::Kind::Unavailable);
    auto languages = load_language_prefs(*app->store);
    auto engine = load_engine_pref(*app->store);
    auto heard = in.run_blocking([service, languages, engine]() mutable {
        service->set_language_prefs(std::move(languages));
        service->set_engine_pref(engine);
        return service->stop();
    });
    if (!heard) return speech_refusal(SpeechError::engine_failed(std::string(stop_ended)));
    if (!*heard) return speech_refusal(heard->error());
    return speech::to_json(**heard);
}

Outcome input_cancel(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto service = app->speech;
    if (!service) return speech_refusal(SpeechError::Kind::Unavailable);
    auto done = in.run_blocking([service] {
        service->cancel();
        return true;
    });
    if (!done) return speech_refusal(SpeechError::engine_failed(std::string(cancel_ended)));
    return json::Value(nullptr);
}

Outcome status(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto turn = TRY(in.optional_record<VoiceTurnTelemetry>("voiceTurn", read_voice_turn));
    if (turn)
        app_log::write(app_log::Category::Voice,
                       fmt::format("engine={} stt={}ms first_sentence={}ms total={}ms", clean_engine_name(turn->engine),
                                   turn->stt_ms, turn->first_sentence_ms, turn->total_turn_ms));
    auto service = app->speech;
    if (!service) return speech_refusal(SpeechError::Kind::Unavailable);
    service->set_engine_pref(load_engine_pref(*app->store));
    return speech::to_json(service->status());
}

// The speech model stores with a download thread running, process-wide.
std::mutex slots_lock;
std::set<const store::SpeechModels*>& download_slots() {
    static std::set<const store::SpeechModels*> slots;
    return slots;
}

class SpeechDownloadSlotGuard {
public:
    explicit SpeechDownloadSlotGuard(std::shared_ptr<store::SpeechModels> models) : models_(std::move(models)) {}
    ~SpeechDownloadSlotGuard() {
        std::lock_guard hold(slots_lock);
        download_slots().erase(models_.get());
    }
    SpeechDownloadSlotGuard(const SpeechDownloadSlotGuard&) = delete;
    SpeechDownloadSlotGuard& operator=(const SpeechDownloadSlotGuard&) = delete;

private:
    std::shared_ptr<store::SpeechModels> models_;
};

// The dock entry "speech:{id as sent}" under the model's name, finished once.
class SpeechKeepAlive : public download_keepalive::Entry {
public:
    using Entry::Entry;
    void on(const store::DownloadProgress& record) { Entry::on(record.state, record.bytes_done, record.total_bytes); }
};

Outcome model_download(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("modelId"));
    auto channel = TRY(in.channel("onEvent"));
    auto service = app->speech;
    auto models = app->speech_models;
    if (!service || !models) return speech_refusal(SpeechError::Kind::Unavailable);
    const store::SpeechModel* row = store::find_model(id);
    if (!row) return speech_refusal(SpeechError::Kind::ModelMissing);
    {
        std::lock_guard hold(slots_lock);
        if (models->downloading() || download_slots().contains(models.get()))
            return speech_refusal(SpeechError::download_failed("already_running"));
        download_slots().insert(models.get());
    }
    auto slot = std::make_unique<SpeechDownloadSlotGuard>(models);
    auto keep_alive = std::make_unique<SpeechKeepAlive>(in.app(), fmt::format("speech:{}", id), row->name);
    try {
        std::thread([service, models, id, keep_alive = std::move(keep_alive), channel = std::move(channel),
                     slot = std::move(slot)]() mutable {
            thread_name::set_current("tolvar-speech-download");
            // The outcome reaches the page in the progress records alone.
            (void)models->download(id, [&](const store::DownloadProgress& record) {
                keep_alive->on(record);
                (void)channel.send(store::to_json(record));
            });
            keep_alive->finish();
            slot.reset();
        }).detach();
    } catch (const std::system_error&) {
        return speech_refusal(SpeechError::Kind::Unavailable);
    }
    return json::Value(nullptr);
}

// The model commands that only need the store.
template <class F>
Outcome with_models(Invocation& in, F&& body) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    if (!app->speech || !app->speech_models) return speech_refusal(SpeechError::Kind::Unavailable);
    return body(*app->speech_models);
}

Outcome model_use(Invocation& in) {
    auto id = TRY(in.arg<std::string>("modelId"));
    return with_models(in, [&](store::SpeechModels& models) -> Outcome {
        if (auto set = models.set_active(id); !set) return speech_refusal(set.error());
        return json::Value(nullptr);
    });
}

Outcome model_delete(Invocation& in) {
    auto id = TRY(in.arg<std::string>("modelId"));
    return with_models(in, [&](store::SpeechModels& models) -> Outcome {
        if (auto removed = models.remove(id); !removed) return speech_refusal(removed.error());
        return json::Value(nullptr);
    });
}

Outcome model_pause(Invocation& in) {
    auto id = TRY(in.arg<std::string>("modelId"));
    return with_models(in, [&](store::SpeechModels& models) -> Outcome {
        models.pause_download(id);
        return json::Value(nullptr);
    });
}

Outcome downloads_list(Invocation& in) {
    return with_models(in, [&](store::SpeechModels& models) -> Outcome {
        json::Value rows = json::Value::array();
        for (const auto& view : models.transfers()) rows.push_back(tolvar::models::to_json(view));
        return rows;
    });
}

// The desktop's own sound settings, the first of them this computer has.
Outcome open_settings(Invocation&) {
    static const std::vector<std::vector<std::string>> openers = {
        {"gnome-control-center", "sound"},
        {"systemsettings", "kcm_pulseaudio"},
        {"pavucontrol"},
    };
    for (const auto& opener : openers)
        if (shell::system_opener::start_program(opener)) return json::Value(true);
    return json::Value(false);
}

}  // namespace

std::optional<std::string> display_language_code(tolvar::settings::Language language) {
    using L = tolvar::settings::Language;
    switch (language) {
        case L::system: return std::nullopt;
        case L::en: return "en";
        case L::ar: return "ar";
        case L::ur: return "ur";
        case L::es: return "es";
        case L::fr: return "fr";
        case L::de: return "de";
        case L::pt_br: return "pt";
        case L::hi: return "hi";
        case L::tr: return "tr";
        case L::id: return "id";
        case L::ja: return "ja";
        case L::zh_hans: return "zh";
    }
    return std::nullopt;
}

std::string clean_engine_name(std::string_view engine) {
    std::string out;
    for (char c : engine) {
        if (out.size() == 48) break;
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (kept) out.push_back(c);
    }
    return out.empty() ? std::string("unknown") : out;
}

void register_speech_commands(ipc::BodyRegistry& registry) {
    registry.add("speech_start", start,
                 ipc::CommandFailure(ipc::RecordFailure{SpeechError::engine_failed(std::string(start_ended)).to_json()}));
    registry.add("speech_stop", stop,
                 ipc::CommandFailure(ipc::RecordFailure{SpeechError::engine_failed(std::string(stop_ended)).to_json()}));
    registry.add("speech_input_cancel", input_cancel,
                 ipc::CommandFailure(ipc::RecordFailure{SpeechError::engine_failed(std::string(cancel_ended)).to_json()}));
    registry.add("speech_status", status);
    registry.add("speech_model_download", model_download);
    registry.add("speech_model_pause", model_pause);
    registry.add("speech_model_use", model_use);
    registry.add("speech_model_delete", model_delete);
    registry.add("speech_downloads_list", downloads_list);
    registry.add("speech_open_settings", open_settings);
}

}  // namespace tolvar::commands::speech_commands
