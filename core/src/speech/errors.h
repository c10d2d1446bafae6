// speech::errors: the one error value of every speech operation, and how it
// reads as the narrower AudioTranscribeError of transcribing a file (kept
// with the core errors, since memory ingestion reports it too). Both are plain values sent to the page
// as an object whose "kind" names the case; a library's own text travels only
// inside `message`, never as the whole error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core_error.h"
#include "json.h"

namespace tolvar::speech {

struct SpeechError {
    enum class Kind : std::uint8_t {
        NoMicrophone,
        MicrophoneBusy,
        PermissionDenied,
        ModelMissing,
        DownloadFailed,
        NothingHeard,
        NotEnoughMemory,
        AlreadyListening,
        NotListening,
        Unavailable,
        EngineFailed,
        RecordingUnreadable,
        RecordingTooLong,
        RecordingTooManyChunks,
        ChoiceNotSaved,
    };

    Kind kind = Kind::EngineFailed;
    std::string text;                   // `reason` of DownloadFailed, `message` of EngineFailed
    std::uint64_t needed_bytes = 0;     // NotEnoughMemory
    std::uint64_t available_bytes = 0;  // NotEnoughMemory
    std::uint64_t max_minutes = 0;      // RecordingTooLong
    std::uint64_t max_chunks = 0;       // RecordingTooManyChunks
    // DownloadFailed as "not_a_file": what sits at the part file's name;
    // ChoiceNotSaved: what sits at the choice's temporary name, when not a file.
    std::string found;

    static SpeechError of(Kind kind) { return SpeechError{.kind = kind}; }
    static SpeechError download_failed(std::string reason, std::string found = {}) {
        return {.kind = Kind::DownloadFailed, .text = std::move(reason), .found = std::move(found)};
    }
    static SpeechError choice_not_saved(std::string found = {}) { return {.kind = Kind::ChoiceNotSaved, .found = std::move(found)}; }
    static SpeechError engine_failed(std::string message) { return {.kind = Kind::EngineFailed, .text = std::move(message)}; }
    static SpeechError not_enough_memory(std::uint64_t needed, std::uint64_t available) {
        return {.kind = Kind::NotEnoughMemory, .needed_bytes = needed, .available_bytes = available};
    }
    static SpeechError recording_too_long(std::uint64_t minutes) { return {.kind = Kind::RecordingTooLong, .max_minutes = minutes}; }
    static SpeechError recording_too_many_chunks(std::uint64_t chunks) {
        return {.kind = Kind::RecordingTooManyChunks, .max_chunks = chunks};
    }

    // "no_microphone", "engine_failed", …
    std::string_view kind_text() const;
    // The variant's name, with its field for RecordingTooLong: "RecordingTooLong { max_minutes: 30 }".
    std::string debug_text() const;
    // {"kind": …} with exactly the fields of that kind.
    json::Value to_json() const;

    bool operator==(const SpeechError&) const = default;
};

// How a failed recognition reads as a failed file transcription.
AudioTranscribeError audio_failure_from(const SpeechError& error);

}  // namespace tolvar::speech
