/*
 * Pins the two forms a SpeechError is turned into: the JSON object with its kind and fields, and
 * the failure reported for transcribing a file. Both tests are tables that build errors through
 * the factory functions and compare whole results, so a renamed key, a changed message or a
 * different mapping shows up as a failed row.
 */
#include "speech/errors.h"

#include <gtest/gtest.h>

namespace tolvar::speech {
namespace {

using K = SpeechError::Kind;

// Comparing the dumped text, not parsed values, also catches an extra field, a missing one or
// another key order. choice_not_saved shows this: without an argument it has no found key at all,
// with "fifo" it does.
TEST(SpeechErrors, EachKindCarriesExactlyItsFields) {
    const std::pair<SpeechError, const char*> cases[] = {
        {SpeechError::of(K::NoMicrophone), R"({"kind":"no_microphone"})"},
        {SpeechError::of(K::MicrophoneBusy), R"({"kind":"microphone_busy"})"},
        {SpeechError::of(K::PermissionDenied), R"({"kind":"permission_denied"})"},
        {SpeechError::of(K::ModelMissing), R"({"kind":"model_missing"})"},
        {SpeechError::download_failed("checksum"), R"({"kind":"download_failed","reason":"checksum"})"},
        {SpeechError::of(K::NothingHeard), R"({"kind":"nothing_heard"})"},
        {SpeechError::not_enough_memory(3, 1), R"({"kind":"not_enough_memory","needed_bytes":3,"available_bytes":1})"},
        {SpeechError::of(K::AlreadyListening), R"({"kind":"already_listening"})"},
        {SpeechError::of(K::NotListening), R"({"kind":"not_listening"})"},
        {SpeechError::of(K::Unavailable), R"({"kind":"unavailable"})"},
        {SpeechError::engine_failed("boom"), R"({"kind":"engine_failed","message":"boom"})"},
        {SpeechError::of(K::RecordingUnreadable), R"({"kind":"recording_unreadable"})"},
        {SpeechError::recording_too_long(30), R"({"kind":"recording_too_long","max_minutes":30})"},
        {SpeechError::recording_too_many_chunks(1024), R"({"kind":"recording_too_many_chunks","max_chunks":1024})"},
        {SpeechError::choice_not_saved(), R"({"kind":"choice_not_saved"})"},
        {SpeechError::choice_not_saved("fifo"), R"({"kind":"choice_not_saved","found":"fifo"})"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_json().dump(), text);
}

// Kinds with a matching reason keep it and carry no message. The others become engine_failed, and
// the message says what happened: a bare kind gives its name, and a recording limit of 30 gives
// "RecordingTooLong { max_minutes: 30 }".
TEST(SpeechErrors, AsFileTranscriptionFailures) {
    using A = AudioTranscribeError::Reason;
    struct Case {
        SpeechError from;
        A kind;
        const char* message;
    };
    // The factory takes the needed bytes first, then the available ones, while the message names
    // the free bytes first; swapped arguments would show here. 3000000000 does not fit a signed
    // 32-bit number, so the row also holds the counts to a wider type.
    const Case cases[] = {
        {SpeechError::of(K::PermissionDenied), A::speech_recognition_refused, ""},
        {SpeechError::of(K::ModelMissing), A::model_missing, ""},
        {SpeechError::download_failed("disk_full"), A::engine_failed, "the speech model could not be prepared (disk_full)"},
        {SpeechError::of(K::NothingHeard), A::nothing_heard, ""},
        {SpeechError::not_enough_memory(3000000000, 1000000000), A::engine_failed,
         "this computer has 1000000000 bytes free and the speech model needs 3000000000"},
        {SpeechError::of(K::Unavailable), A::no_on_device_recogniser, ""},
        {SpeechError::engine_failed("x"), A::engine_failed, "x"},
        {SpeechError::of(K::NoMicrophone), A::engine_failed, "NoMicrophone"},
        {SpeechError::of(K::NotListening), A::engine_failed, "NotListening"},
        {SpeechError::recording_too_long(30), A::engine_failed, "RecordingTooLong { max_minutes: 30 }"},
        {SpeechError::recording_too_many_chunks(1024), A::too_many_chunks, ""},
    };
    for (const auto& c : cases) {
        // The debug text goes with both checks, since several rows share engine_failed and the
        // reason alone would not tell which one failed.
        auto out = audio_failure_from(c.from);
        EXPECT_EQ(out.reason, c.kind) << c.from.debug_text();
        EXPECT_EQ(out.message, c.message) << c.from.debug_text();
    }
}

}  // namespace
}  // namespace tolvar::speech
