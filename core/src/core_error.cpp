/*
 * Keeps one error out of a fixed set inside CoreError's raw byte buffer and turns it into a kind,
 * a sentence for the person and a JSON object. Constructors place a std::variant in the buffer,
 * variant_of reads it back, and std::visit picks the matching text or fields overload. A new error
 * therefore needs an entry in TOLVAR_CORE_ERRORS, one at the same position in Variant, and both
 * overloads; the static_asserts and the visits stop the build when one is forgotten. SQLite, JSON
 * and system errors are folded into StorageFailure.
 */
#include "core_error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <new>
#include <type_traits>
#include <variant>

#include "regular_file.h"

namespace tolvar {

// The switches on enums here have no default label, so a compiler with switch warnings can point
// at an enumerator that was not handled. The return after the switch serves a value outside the
// enum, such as one cast from a number.
std::string_view json_name(MemoryKind k) {
    switch (k) {
        case MemoryKind::preference: return "preference";
        case MemoryKind::assertion: return "assertion";
        case MemoryKind::sourced_fact: return "sourced_fact";
    }
    return "preference";
}

// These words go into sentences, not JSON: text() builds "SourcedFact is not a valid kind for
// typed capture" from them, while json_name gives "sourced_fact".
std::string_view display_name(MemoryKind k) {
    switch (k) {
        case MemoryKind::preference: return "Preference";
        case MemoryKind::assertion: return "Assertion";
        case MemoryKind::sourced_fact: return "SourcedFact";
    }
    return "Preference";
}

std::string_view json_name(SensitiveKind k) {
    switch (k) {
        case SensitiveKind::private_key_material: return "private_key_material";
        case SensitiveKind::api_token_or_credential: return "api_token_or_credential";
        case SensitiveKind::payment_card_number: return "payment_card_number";
        case SensitiveKind::government_identifier: return "government_identifier";
    }
    return "private_key_material";
}

// The article is part of the name because it is set straight into a sentence: "Tolvar doesn't keep
// an API token or credential. Nothing was saved."
std::string_view display_name(SensitiveKind k) {
    switch (k) {
        case SensitiveKind::private_key_material: return "a private key";
        case SensitiveKind::api_token_or_credential: return "an API token or credential";
        case SensitiveKind::payment_card_number: return "a payment card number";
        case SensitiveKind::government_identifier: return "a government identifier";
    }
    return "a private key";
}

std::string_view json_name(ToolRefusalCode c) {
    switch (c) {
        case ToolRefusalCode::unknown_tool: return "unknown_tool";
        case ToolRefusalCode::not_offered: return "not_offered";
        case ToolRefusalCode::not_local_model: return "not_local_model";
        case ToolRefusalCode::model_not_tested: return "model_not_tested";
        case ToolRefusalCode::invalid_arguments: return "invalid_arguments";
        case ToolRefusalCode::invalid_spec: return "invalid_spec";
        case ToolRefusalCode::every_call_needs_approval: return "every_call_needs_approval";
        case ToolRefusalCode::not_waiting: return "not_waiting";
    }
    return "unknown_tool";
}

std::string_view json_name(BackupFault f) {
    switch (f) {
        case BackupFault::not_archive: return "not_archive";
        case BackupFault::damaged: return "damaged";
        case BackupFault::too_large: return "too_large";
        case BackupFault::refused: return "refused";
        case BackupFault::file_too_large: return "file_too_large";
    }
    // A value outside the enum is told as damaged, not as the first case of the switch.
    return "damaged";
}

// Gives the part after the colon in AudioTranscribeFailed's sentence. The fields message,
// max_seconds and max_chunks are read just for the one reason each belongs to; with too_long and
// 600 it says "the recording is longer than 600 seconds".
std::string display_name(const AudioTranscribeError& e) {
    using R = AudioTranscribeError::Reason;
    switch (e.reason) {
        case R::undecodable: return "the recording could not be read";
        case R::nothing_heard: return "no speech was heard in the recording";
        case R::speech_recognition_refused: return "speech recognition is not allowed";
        case R::no_on_device_recogniser: return "this device has no on-device speech recogniser";
        case R::model_missing: return "the speech model is not installed";
        case R::engine_failed: return fmt::format("the speech engine failed: {}", e.message);
        case R::too_long: return fmt::format("the recording is longer than {} seconds", e.max_seconds);
        case R::too_many_chunks:
            return fmt::format("the recording's file holds more than {} chunks before its sound", e.max_chunks);
    }
    return "the recording could not be read";
}

json::Value to_json(const AudioTranscribeError& e) {
    using R = AudioTranscribeError::Reason;
    // Indexed by the enum's numeric value, so the names must stand in the order of the Reason
    // enumerators. A reason added or moved in the enum needs the same change here, and there is no
    // fallback for a value past the end.
    static constexpr std::string_view names[] = {
        "undecodable", "nothing_heard", "speech_recognition_refused", "no_on_device_recogniser",
        "model_missing", "engine_failed", "too_long", "too_many_chunks"};
    json::Value j = json::Value::object();
    j["reason"] = names[static_cast<int>(e.reason)];
    // A detail is sent with the reason it belongs to. The other reasons give an object that holds
    // "reason" alone, so a reader must not expect the limits to be there.
    if (e.reason == R::engine_failed) j["message"] = e.message;
    if (e.reason == R::too_long) j["max_seconds"] = e.max_seconds;
    if (e.reason == R::too_many_chunks) j["max_chunks"] = e.max_chunks;
    return j;
}

namespace {

using namespace errors;

// Lets the fields overloads below write an enum through the same to_json call they use for the
// audio error, with the spelling kept in json_name.
json::Value to_json(MemoryKind k) { return json_name(k); }
json::Value to_json(SensitiveKind k) { return json_name(k); }
json::Value to_json(ToolRefusalCode c) { return json_name(c); }

// Byte counts are shown in gibibytes with one decimal.
double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1ULL << 30); }

// One text overload per error makes the sentence message() returns. Stored strings are passed as
// arguments and not as the format, so braces inside a reason or a detail are printed as they are.
std::string text(const NotImplemented& e) { return fmt::format("not yet implemented — see {}", e.task); }
// An empty column stands for the main content: 5000 characters against a limit of 4000 read
// "content is 5000 characters, over the 4000-character limit".
std::string text(const TooLong& e) { return fmt::format("{} is {} characters, over the {}-character limit", e.column.empty() ? "content" : e.column, e.actual_chars, e.max_chars); }
std::string text(const EmptyContent&) { return "content must not be empty"; }
std::string text(const UnsupportedMemoryKind& e) { return fmt::format("{} is not a valid kind for typed capture", display_name(e.requested_kind)); }
std::string text(const Tier1Rejected& e) { return fmt::format("Tolvar doesn't keep {}. Nothing was saved.", display_name(e.class_)); }
std::string text(const Duplicate& e) { return fmt::format("an identical active memory already exists ({})", e.memory_id); }
std::string text(const MissingEditedContent&) { return "edit then accept needs the edited text"; }
std::string text(const UnknownCandidate& e) { return fmt::format("no candidate with id {}", e.candidate_id); }
std::string text(const CandidateNotQuarantined& e) { return fmt::format("candidate {} is not held back", e.candidate_id); }
std::string text(const DocumentReadFailed& e) { return fmt::format("the document could not be read: {}", e.detail); }
std::string text(const OcrModelMissing&) { return "the reading model is not installed"; }
std::string text(const DocumentTooLarge& e) { return fmt::format("the document is {} bytes, over the {}-byte limit", e.actual_bytes, e.max_bytes); }
std::string text(const AudioTranscribeFailed& e) { return fmt::format("the recording could not be turned into words: {}", display_name(e.reason)); }
std::string text(const InsufficientSpace& e) { return fmt::format("not enough free space: {} bytes available, {} needed", e.available_bytes, e.required_bytes); }
std::string text(const SpaceUnverified&) { return "free space could not be verified"; }
std::string text(const ModelUnavailable&) { return "reading documents is unavailable: no model is ready"; }
std::string text(const ModelSelectionRejected& e) { return fmt::format("that model file can't be used: {}", e.reason); }
std::string text(const ExtractionInProgress&) { return "this document is already being read — try again shortly"; }
std::string text(const StoreUnavailable&) { return "the memory store is not available"; }
std::string text(const StorageFailure& e) { return fmt::format("storage failure: {}", e.detail); }
std::string text(const WriteBlocked& e) { return fmt::format("writing is blocked: {}", e.reason); }
std::string text(const InferenceUnavailable& e) { return fmt::format("asking is unavailable right now: {}", e.reason); }
std::string text(const Cancelled&) { return "no answer — cancelled"; }
std::string text(const MissingCommitmentField& e) { return fmt::format("a commitment needs {}", e.field); }
std::string text(const UnknownCommitment& e) { return fmt::format("no commitment with id {}", e.commitment_id); }
std::string text(const CommitmentNotOpen& e) { return fmt::format("commitment {} is {}; only a note can be added", e.commitment_id, e.status); }
std::string text(const InvalidLinkTarget& e) { return fmt::format("memory version {} is not a current, active memory", e.version_id); }
std::string text(const InvalidDueDate& e) { return fmt::format("due date {} is not a calendar date (YYYY-MM-DD)", e.value); }
// Without a reason the sentence ends after "invalid value", so no colon is left hanging with
// nothing behind it.
std::string text(const InvalidCommitmentField& e) {
    if (e.reason.empty()) return fmt::format("commitment field {} has an invalid value", e.field);
    return fmt::format("commitment field {} has an invalid value: {}", e.field, e.reason);
}
std::string text(const InvalidScheduleField& e) { return fmt::format("schedule field {} has an invalid value", e.field); }
std::string text(const UnknownMemory& e) { return fmt::format("no active memory with id {}", e.memory_id); }
std::string text(const MemoryKindMismatch& e) { return fmt::format("memory {} is {}; a correction cannot change its kind", e.memory_id, display_name(e.current_kind)); }
std::string text(const UnknownCorrection& e) { return fmt::format("no correction with id {}", e.correction_id); }
std::string text(const InvalidConsequenceDecision& e) { return fmt::format("{} is not a valid consequence decision", e.value); }
std::string text(const OpenCorrectionReview& e) { return fmt::format("memory {} already has an open correction review ({})", e.memory_id, e.correction_id); }
std::string text(const CommitmentNotAffectedByCorrection& e) { return fmt::format("commitment {} was never affected by correction {}", e.commitment_id, e.correction_id); }
std::string text(const CommitmentStillOpen& e) { return fmt::format("commitment {} is still open; already_happened needs a terminal commitment", e.commitment_id); }
std::string text(const UnknownDocument& e) { return fmt::format("no document with id {}", e.document_id); }
std::string text(const CandidateNotForgettable& e) { return fmt::format("candidate {} is {}; only a rejected or held-back item is forgotten on its own", e.candidate_id, e.state); }
std::string text(const ReadsInProgress&) { return "something was still reading this item, so nothing was removed — try again"; }
std::string text(const ForgetInProgress&) { return "this item is being forgotten right now"; }
std::string text(const UnknownThread& e) { return fmt::format("no chat thread with id {}", e.thread_id); }
std::string text(const UnknownMessage& e) { return fmt::format("no chat message with id {} in this thread", e.message_id); }
std::string text(const UnknownAssistant& e) { return fmt::format("no assistant with id {}", e.assistant_id); }
std::string text(const BuiltinAssistantProtected&) { return "the built-in assistant can be edited but not deleted"; }
std::string text(const InvalidChatOperation& e) { return fmt::format("that chat change is not possible: {}", e.reason); }
std::string text(const InvalidSetting& e) { return fmt::format("setting {} was not changed: {}", e.key, e.reason); }
std::string text(const InstructionsTooLong& e) { return fmt::format("the assistant's instructions need {} tokens but the model window leaves {}", e.needed_tokens, e.budget_tokens); }
std::string text(const ContextTooSmall& e) { return fmt::format("this message needs {} tokens but the model window leaves {}", e.needed_tokens, e.budget_tokens); }
std::string text(const SummaryFailed& e) { return fmt::format("the earlier conversation could not be summarised: {}", e.reason); }
std::string text(const EngineFailure& e) { return fmt::format("the chat engine is not ready: {}", e.reason); }
// The three amounts are bytes until gib divides them by 1,073,741,824, so 5,368,709,120 is shown
// as 5.0. The JSON form carries the undivided counts.
std::string text(const MemoryTight& e) { return fmt::format("memory is tight for {}: it needs about {:.1f} GB and {:.1f} GB is free right now, which leaves less than {:.1f} GB for your other apps", e.model, gib(e.needed), gib(e.free), gib(e.band)); }
// The reason is the whole message here, with no words put around it, so whoever raises this error
// must supply a sentence fit to be shown. The same holds for LocalApiStartFailed, CloudUnavailable
// and DeviceLink, and for the detail of ToolRefused and BackupUnreadable.
std::string text(const ModelOperation& e) { return fmt::format("{}", e.reason); }
std::string text(const NetworkBlocked&) { return "all connections are blocked in settings, so nothing was sent"; }
std::string text(const NetworkLedgerUnwritable&) { return "could not record this connection, so it was not made"; }
std::string text(const ConsentDeclined&) { return "the connection was declined, nothing was sent"; }
std::string text(const ConsentExpired&) { return "nobody answered in time, so the connection was not made"; }
std::string text(const UnknownConsentRequest& e) { return fmt::format("no connection question {} is waiting", e.request_id); }
std::string text(const LocalApiPortTaken& e) { return fmt::format("another app is already using port {}. Choose another port and try again.", e.port); }
std::string text(const LocalApiStartFailed& e) { return fmt::format("{}", e.reason); }
std::string text(const CloudUnavailable& e) { return fmt::format("{}", e.reason); }
// The sentence names the architecture; the stored detail is left out of it and travels in the JSON
// form.
std::string text(const UnsupportedModel& e) { return fmt::format("This model couldn't start: its type ({}) isn't supported yet. Pick another model.", e.architecture); }
std::string text(const DeviceLink& e) { return fmt::format("{}", e.reason); }
std::string text(const NotInThisBuild&) { return "This is not in this build."; }
std::string text(const ToolRefused& e) { return fmt::format("{}", e.detail); }
// The error keeps the kind of thing found and no system error number, so 0 is passed for that.
// Both this sentence and the JSON member start from the same found value.
std::string text(const NotAFile& e) { return fmt::format("that is {}", describe(NotRegular{e.found, 0})); }
std::string text(const UnshownCharacters& e) { return fmt::format("{} holds a character that is not shown (a control, direction or zero-width character)", e.column); }
std::string text(const BackupUnreadable& e) { return e.detail; }
// The field why is compared as text. Two values have their own sentence, and whatever else it
// holds, empty included, gets the last one.
std::string text(const NoEarlierWording& e) {
    if (e.why == "undone") return "This memory's earlier wording was put back already.";
    if (e.why == "not_here")
        return "This memory's earlier wording is not on this device: it came from another device and was not taken "
               "here, so it cannot be put back here.";
    return "This memory holds no replaced wording to put back.";
}

// Each fields overload adds its error's members to an object in which to_json has already set
// "kind", so none of them may use that key. Errors without data still need an empty overload, or
// the visit in to_json would not compile.
void fields(const NotImplemented& e, json::Value& j) { j["task"] = e.task; }
void fields(const TooLong& e, json::Value& j) {
    j["max_chars"] = e.max_chars;
    j["actual_chars"] = e.actual_chars;
    // The key is left out rather than sent empty, so a reader must take its absence to mean the
    // main content, as the sentence does.
    if (!e.column.empty()) j["column"] = e.column;
}
void fields(const EmptyContent&, json::Value&) {}
void fields(const UnsupportedMemoryKind& e, json::Value& j) { j["requested_kind"] = to_json(e.requested_kind); }
// The key is "class"; the member carries an underscore because class is a reserved word in C++.
void fields(const Tier1Rejected& e, json::Value& j) { j["class"] = to_json(e.class_); }
void fields(const Duplicate& e, json::Value& j) { j["memory_id"] = e.memory_id; j["effective_from"] = e.effective_from; }
void fields(const MissingEditedContent&, json::Value&) {}
void fields(const UnknownCandidate& e, json::Value& j) { j["candidate_id"] = e.candidate_id; }
void fields(const CandidateNotQuarantined& e, json::Value& j) { j["candidate_id"] = e.candidate_id; }
void fields(const DocumentReadFailed& e, json::Value& j) { j["detail"] = e.detail; }
void fields(const OcrModelMissing&, json::Value&) {}
void fields(const DocumentTooLarge& e, json::Value& j) { j["max_bytes"] = e.max_bytes; j["actual_bytes"] = e.actual_bytes; }
// Here "reason" is an object and not a string as in the other errors: a recording over 600 seconds
// gives "reason": {"reason": "too_long", "max_seconds": 600}.
void fields(const AudioTranscribeFailed& e, json::Value& j) { j["reason"] = to_json(e.reason); }
void fields(const InsufficientSpace& e, json::Value& j) { j["available_bytes"] = e.available_bytes; j["required_bytes"] = e.required_bytes; }
void fields(const SpaceUnverified&, json::Value&) {}
void fields(const ModelUnavailable&, json::Value&) {}
void fields(const ModelSelectionRejected& e, json::Value& j) { j["reason"] = e.reason; }
void fields(const ExtractionInProgress&, json::Value&) {}
void fields(const StoreUnavailable&, json::Value&) {}
void fields(const StorageFailure& e, json::Value& j) { j["detail"] = e.detail; }
void fields(const WriteBlocked& e, json::Value& j) { j["reason"] = e.reason; }
void fields(const InferenceUnavailable& e, json::Value& j) { j["reason"] = e.reason; }
void fields(const Cancelled&, json::Value&) {}
void fields(const MissingCommitmentField& e, json::Value& j) { j["field"] = e.field; }
void fields(const UnknownCommitment& e, json::Value& j) { j["commitment_id"] = e.commitment_id; }
void fields(const CommitmentNotOpen& e, json::Value& j) { j["commitment_id"] = e.commitment_id; j["status"] = e.status; }
void fields(const InvalidLinkTarget& e, json::Value& j) { j["version_id"] = e.version_id; }
void fields(const InvalidDueDate& e, json::Value& j) { j["value"] = e.value; }
void fields(const InvalidCommitmentField& e, json::Value& j) {
    j["field"] = e.field;
    // Absent when there is no reason, matching the shorter sentence in text().
    if (!e.reason.empty()) j["reason"] = e.reason;
}
void fields(const InvalidScheduleField& e, json::Value& j) { j["field"] = e.field; }
void fields(const UnknownMemory& e, json::Value& j) { j["memory_id"] = e.memory_id; }
void fields(const MemoryKindMismatch& e, json::Value& j) { j["memory_id"] = e.memory_id; j["current_kind"] = to_json(e.current_kind); }
void fields(const UnknownCorrection& e, json::Value& j) { j["correction_id"] = e.correction_id; }
void fields(const InvalidConsequenceDecision& e, json::Value& j) { j["value"] = e.value; }
void fields(const OpenCorrectionReview& e, json::Value& j) { j["memory_id"] = e.memory_id; j["correction_id"] = e.correction_id; }
void fields(const CommitmentNotAffectedByCorrection& e, json::Value& j) { j["commitment_id"] = e.commitment_id; j["correction_id"] = e.correction_id; }
void fields(const CommitmentStillOpen& e, json::Value& j) { j["commitment_id"] = e.commitment_id; }
void fields(const UnknownDocument& e, json::Value& j) { j["document_id"] = e.document_id; }
void fields(const CandidateNotForgettable& e, json::Value& j) { j["candidate_id"] = e.candidate_id; j["state"] = e.state; }
void fields(const ReadsInProgress&, json::Value&) {}
void fields(const ForgetInProgress&, json::Value&) {}
void fields(const UnknownThread& e, json::Value& j) { j["thread_id"] = e.thread_id; }
void fields(const UnknownMessage& e, json::Value& j) { j["message_id"] = e.message_id; }
void fields(const UnknownAssistant& e, json::Value& j) { j["assistant_id"] = e.assistant_id; }
void fields(const BuiltinAssistantProtected&, json::Value&) {}
void fields(const InvalidChatOperation& e, json::Value& j) { j["reason"] = e.reason; }
void fields(const InvalidSetting& e, json::Value& j) { j["key"] = e.key; j["reason"] = e.reason; }
void fields(const ContextTooSmall& e, json::Value& j) { j["needed_tokens"] = e.needed_tokens; j["budget_tokens"] = e.budget_tokens; }
void fields(const InstructionsTooLong& e, json::Value& j) { j["needed_tokens"] = e.needed_tokens; j["budget_tokens"] = e.budget_tokens; }
void fields(const SummaryFailed& e, json::Value& j) {
    j["reason"] = e.reason;
    // The cause is extra detail that the sentence does not show; it is sent when there is one.
    if (!e.cause.empty()) j["cause"] = e.cause;
}
void fields(const EngineFailure& e, json::Value& j) {
    j["reason"] = e.reason;
    // An empty role means that no file is tied to the failure. The three file members are sent
    // together or not at all, so a reader that sees "file_role" can count on "file" and "found" as
    // well.
    if (e.file_role.empty()) return;
    j["file_role"] = e.file_role;
    j["file"] = e.file;
    j["found"] = e.found;
}
// Raw byte counts, so the receiver can do its own rounding.
void fields(const MemoryTight& e, json::Value& j) { j["model"] = e.model; j["needed"] = e.needed; j["free"] = e.free; j["band"] = e.band; }
void fields(const ModelOperation& e, json::Value& j) { j["reason"] = e.reason; }
void fields(const NetworkBlocked&, json::Value&) {}
void fields(const NetworkLedgerUnwritable&, json::Value&) {}
void fields(const ConsentDeclined&, json::Value&) {}
void fields(const ConsentExpired&, json::Value&) {}
void fields(const UnknownConsentRequest& e, json::Value& j) { j["request_id"] = e.request_id; }
void fields(const LocalApiPortTaken& e, json::Value& j) { j["port"] = e.port; }
void fields(const LocalApiStartFailed& e, json::Value& j) { j["reason"] = e.reason; }
void fields(const CloudUnavailable& e, json::Value& j) { j["reason"] = e.reason; }
void fields(const UnsupportedModel& e, json::Value& j) { j["architecture"] = e.architecture; j["detail"] = e.detail; }
// The code is for programs to tell cases apart; message() shows the reason alone.
void fields(const DeviceLink& e, json::Value& j) { j["code"] = e.code; j["reason"] = e.reason; }
// The feature is named here alone, since the sentence for this error is the same whichever feature
// was asked for.
void fields(const NotInThisBuild& e, json::Value& j) { j["feature"] = e.feature; }
void fields(const ToolRefused& e, json::Value& j) { j["code"] = to_json(e.code); j["detail"] = e.detail; }
void fields(const NotAFile& e, json::Value& j) { j["found"] = std::string(kind_name(e.found)); }
void fields(const UnshownCharacters& e, json::Value& j) { j["column"] = e.column; }
void fields(const BackupUnreadable& e, json::Value& j) {
    j["fault"] = std::string(json_name(e.fault));
    j["detail"] = e.detail;
    // Zero means that no size limit belongs to this fault, so the key is left out instead of
    // telling a limit of 0 bytes.
    if (e.max_bytes > 0) j["max_bytes"] = e.max_bytes;
}
void fields(const NoEarlierWording& e, json::Value& j) { j["memory_id"] = e.memory_id; j["why"] = e.why; }

}  // namespace

namespace {

using Variant = std::variant<
    errors::NotImplemented,
    errors::TooLong,
    errors::EmptyContent,
    errors::UnsupportedMemoryKind,
    errors::Tier1Rejected,
    errors::Duplicate,
    errors::MissingEditedContent,
    errors::UnknownCandidate,
    errors::CandidateNotQuarantined,
    errors::DocumentReadFailed,
    errors::OcrModelMissing,
    errors::DocumentTooLarge,
    errors::AudioTranscribeFailed,
    errors::InsufficientSpace,
    errors::SpaceUnverified,
    errors::ModelUnavailable,
    errors::ModelSelectionRejected,
    errors::ExtractionInProgress,
    errors::StoreUnavailable,
    errors::StorageFailure,
    errors::WriteBlocked,
    errors::InferenceUnavailable,
    errors::Cancelled,
    errors::MissingCommitmentField,
    errors::UnknownCommitment,
    errors::CommitmentNotOpen,
    errors::InvalidLinkTarget,
    errors::InvalidDueDate,
    errors::InvalidCommitmentField,
    errors::InvalidScheduleField,
    errors::UnknownMemory,
    errors::MemoryKindMismatch,
    errors::UnknownCorrection,
    errors::InvalidConsequenceDecision,
    errors::OpenCorrectionReview,
    errors::CommitmentNotAffectedByCorrection,
    errors::CommitmentStillOpen,
    errors::UnknownDocument,
    errors::CandidateNotForgettable,
    errors::ReadsInProgress,
    errors::ForgetInProgress,
    errors::UnknownThread,
    errors::UnknownMessage,
    errors::UnknownAssistant,
    errors::BuiltinAssistantProtected,
    errors::InvalidChatOperation,
    errors::InvalidSetting,
    errors::ContextTooSmall,
    errors::InstructionsTooLong,
    errors::SummaryFailed,
    errors::EngineFailure,
    errors::MemoryTight,
    errors::ModelOperation,
    errors::NetworkBlocked,
    errors::NetworkLedgerUnwritable,
    errors::ConsentDeclined,
    errors::ConsentExpired,
    errors::UnknownConsentRequest,
    errors::LocalApiPortTaken,
    errors::LocalApiStartFailed,
    errors::CloudUnavailable,
    errors::UnsupportedModel,
    errors::DeviceLink,
    errors::NotInThisBuild,
    errors::ToolRefused,
    errors::NotAFile,
    errors::UnshownCharacters,
    errors::BackupUnreadable,
    errors::NoEarlierWording>;

// For one error name, checks that the Variant alternative at the position ErrorIndex gives is that
// very type. Swapping two lines in Variant stops the build instead of making index() name the
// wrong error.
#define TOLVAR_CHECK_ORDER(T) \
    static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ErrorIndex::T), Variant>, errors::T>);
// The order check covers the names in the list; the count below covers the other direction. It
// expands to 0 +1 +1 and so on, one for each listed name, so an alternative that stands in Variant
// but not in the list fails there.
TOLVAR_CORE_ERRORS(TOLVAR_CHECK_ORDER)
#undef TOLVAR_CHECK_ORDER
#define TOLVAR_COUNT_ONE(T) +1
static_assert(std::variant_size_v<Variant> == 0 TOLVAR_CORE_ERRORS(TOLVAR_COUNT_ONE));
#undef TOLVAR_COUNT_ONE

}  // namespace

// The Variant is built inside CoreError's own buffer, so it has to fit. The room beyond the
// largest alternative is for the variant's index and its padding; an error struct that outgrows
// largest_alternative stops the build here.
static_assert(sizeof(Variant) <= CoreError::largest_alternative + alignof(std::max_align_t));
// An alternative with stricter alignment than max_align_t is refused at compile time, as placement
// into the buffer would not suit it.
static_assert(alignof(Variant) <= alignof(std::max_align_t));

// Defines one constructor per listed error. The value is taken by copy and moved into place, and
// in_place_type names the alternative outright, so no conversion between alternatives comes into
// play. These constructors are what lets a function returning CoreError simply return an errors
// value.
#define TOLVAR_ERROR_CONSTRUCTOR(T) \
    CoreError::CoreError(errors::T value) { new (storage_) Variant(std::in_place_type<errors::T>, std::move(value)); }
TOLVAR_CORE_ERRORS(TOLVAR_ERROR_CONSTRUCTOR)
#undef TOLVAR_ERROR_CONSTRUCTOR

namespace {
// The buffer is declared as bytes, so std::launder is needed to reach the Variant that placement
// new made in it. A Variant must be alive there, which holds from the end of a constructor until
// the destructor runs.
Variant& variant_of(std::byte* storage) { return *std::launder(reinterpret_cast<Variant*>(storage)); }
const Variant& variant_of(const std::byte* storage) { return *std::launder(reinterpret_cast<const Variant*>(storage)); }
}  // namespace

// A full disk gets a sentence that tells the person what to do; other SQLite errors keep the
// library's text. Both become StorageFailure, so message() puts "storage failure: " in front.
// Delegating to that constructor means the buffer is filled exactly once.
CoreError::CoreError(const db::SqliteError& error)
    : CoreError(StorageFailure{error.primary() == SQLITE_FULL
                                   ? "the disk is full, so nothing was saved; free some space and try again"
                                   : error.text()}) {}
// JSON and system errors are also told as storage failures, so a caller cannot tell the three
// sources apart by kind, just by the detail text.
CoreError::CoreError(const json::JsonError& error) : CoreError(StorageFailure{error.text()}) {}
CoreError::CoreError(const std::error_code& error) : CoreError(StorageFailure{error.message()}) {}

// The new object's buffer holds no Variant yet, so both of these constructors build one with
// placement new; assigning into it would act on an object that does not exist.
CoreError::CoreError(const CoreError& other) { new (storage_) Variant(variant_of(other.storage_)); }
CoreError::CoreError(CoreError&& other) noexcept { new (storage_) Variant(std::move(variant_of(other.storage_))); }
// Both sides already hold a Variant, so the variant's own assignment is used. It destroys or
// reuses the old alternative; a second placement new here would leak the strings the old one owns.
CoreError& CoreError::operator=(const CoreError& other) {
    variant_of(storage_) = variant_of(other.storage_);
    return *this;
}
// The source keeps its alternative with moved-out members. Its index and kind stay as they were,
// and its destructor still has a Variant to destroy.
CoreError& CoreError::operator=(CoreError&& other) noexcept {
    variant_of(storage_) = std::move(variant_of(other.storage_));
    return *this;
}
// The compiler sees plain bytes and would destroy nothing, so the Variant is ended by hand;
// without this the strings of the active error would leak.
CoreError::~CoreError() { variant_of(storage_).~Variant(); }

// The cast is right because the order check above ties each position in Variant to its ErrorIndex
// value.
ErrorIndex CoreError::index() const { return static_cast<ErrorIndex>(variant_of(storage_).index()); }

// The pointer has no type of its own, so index() must be consulted before it is cast. It points
// into this object's buffer and must not be used once the error is assigned to or destroyed.
const void* CoreError::active() const {
    return std::visit([](const auto& e) -> const void* { return &e; }, variant_of(storage_));
}


// Copies both views into the error, so the caller's text may go away afterwards. Key "theme" with
// reason "unknown value" reads "setting theme was not changed: unknown value".
CoreError CoreError::invalid_setting(std::string_view key, std::string_view reason) {
    return InvalidSetting{std::string(key), std::string(reason)};
}

// The kind is a static member of the error's type, so it depends on which alternative is held and
// not on its data. decay_t strips the const reference, which cannot be used with the :: operator.
std::string_view CoreError::kind() const {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kind; }, variant_of(storage_));
}

// The call inside the generic lambda finds overloads declared above it; the argument's namespace,
// errors, is not where they live. A new text overload must therefore stand before this function,
// and the same goes for fields and to_json.
std::string CoreError::message() const {
    return std::visit([](const auto& e) { return text(e); }, variant_of(storage_));
}

// Holds the data and not the sentence: for a full disk "detail" starts with "the disk is full",
// while message() adds "storage failure: " before it. A caller that wants the shown words has to
// ask message() as well.
json::Value CoreError::to_json() const {
    return std::visit(
        [](const auto& e) {
            json::Value j = json::Value::object();
            j["kind"] = std::decay_t<decltype(e)>::kind;
            fields(e, j);
            return j;
        },
        variant_of(storage_));
}

}  // namespace tolvar
