#include "speech/errors.h"

#include <array>

#include <fmt/format.h>

namespace tolvar::speech {
namespace {

struct Names {
    std::string_view kind;
    std::string_view debug;
};

constexpr std::array<Names, 15> speech_names{{
    {"no_microphone", "NoMicrophone"},
    {"microphone_busy", "MicrophoneBusy"},
    {"permission_denied", "PermissionDenied"},
    {"model_missing", "ModelMissing"},
    {"download_failed", "DownloadFailed"},
    {"nothing_heard", "NothingHeard"},
    {"not_enough_memory", "NotEnoughMemory"},
    {"already_listening", "AlreadyListening"},
    {"not_listening", "NotListening"},
    {"unavailable", "Unavailable"},
    {"engine_failed", "EngineFailed"},
    {"recording_unreadable", "RecordingUnreadable"},
    {"recording_too_long", "RecordingTooLong"},
    {"recording_too_many_chunks", "RecordingTooManyChunks"},
    {"choice_not_saved", "ChoiceNotSaved"},
}};

}  // namespace

std::string_view SpeechError::kind_text() const { return speech_names[static_cast<std::size_t>(kind)].kind; }

std::string SpeechError::debug_text() const {
    std::string name(speech_names[static_cast<std::size_t>(kind)].debug);
    if (kind == Kind::RecordingTooLong) return fmt::format("{} {{ max_minutes: {} }}", name, max_minutes);
    if (kind == Kind::RecordingTooManyChunks) return fmt::format("{} {{ max_chunks: {} }}", name, max_chunks);
    return name;
}

json::Value SpeechError::to_json() const {
    json::Value out{{"kind", std::string(kind_text())}};
    switch (kind) {
        case Kind::DownloadFailed:
            out["reason"] = text;
            if (!found.empty()) out["found"] = found;
            break;
        case Kind::EngineFailed: out["message"] = text; break;
        case Kind::NotEnoughMemory:
            out["needed_bytes"] = needed_bytes;
            out["available_bytes"] = available_bytes;
            break;
        case Kind::RecordingTooLong: out["max_minutes"] = max_minutes; break;
        case Kind::RecordingTooManyChunks: out["max_chunks"] = max_chunks; break;
        case Kind::ChoiceNotSaved:
            if (!found.empty()) out["found"] = found;
            break;
        default: break;
    }
    return out;
}

AudioTranscribeError audio_failure_from(const SpeechError& error) {
    using K = SpeechError::Kind;
    using R = AudioTranscribeError::Reason;
    auto of = [](R reason) { return AudioTranscribeError{reason, {}, 0}; };
    auto failed = [](std::string message) { return AudioTranscribeError{R::engine_failed, std::move(message), 0}; };
    switch (error.kind) {
        case K::PermissionDenied: return of(R::speech_recognition_refused);
        case K::ModelMissing: return of(R::model_missing);
        case K::DownloadFailed: return failed(fmt::format("the speech model could not be prepared ({})", error.text));
        case K::NothingHeard: return of(R::nothing_heard);
        case K::NotEnoughMemory:
            return failed(fmt::format("this computer has {} bytes free and the speech model needs {}", error.available_bytes,
                                      error.needed_bytes));
        case K::Unavailable: return of(R::no_on_device_recogniser);
        case K::EngineFailed: return failed(error.text);
        case K::RecordingTooManyChunks: return AudioTranscribeError{R::too_many_chunks, {}, 0, error.max_chunks};
        default: return failed(error.debug_text());
    }
}

}  // namespace tolvar::speech
