// CoreError: the one error enumeration of the core library.
//
// Every core operation returns its value or a CoreError. Each variant carries
// the facts a caller needs as named fields, renders as one sentence for a
// person (message()) and crosses to the front end as a JSON object whose
// "kind" names the variant (to_json()). Rendering never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "db/sqlite_error.h"
#include "json.h"

namespace tolvar {

// What a name held instead of a regular file (regular_file.h).
enum class NotRegularKind : std::uint8_t;

enum class MemoryKind : std::uint8_t { preference, assertion, sourced_fact };
enum class SensitiveKind : std::uint8_t {
    private_key_material,
    api_token_or_credential,
    payment_card_number,
    government_identifier,
};
enum class ToolRefusalCode : std::uint8_t {
    unknown_tool,
    not_offered,
    not_local_model,
    model_not_tested,
    invalid_arguments,
    invalid_spec,
    every_call_needs_approval,
    not_waiting,
};

// Why a recording could not be turned into words.
struct AudioTranscribeError {
    enum class Reason : std::uint8_t {
        undecodable,
        nothing_heard,
        speech_recognition_refused,
        no_on_device_recogniser,
        model_missing,
        engine_failed,
        too_long,
        too_many_chunks,
    };
    Reason reason{};
    std::string message;           // engine_failed only
    std::uint64_t max_seconds{};   // too_long only
    std::uint64_t max_chunks{};    // too_many_chunks only
    bool operator==(const AudioTranscribeError&) const = default;
};

std::string_view json_name(MemoryKind);
std::string_view display_name(MemoryKind);  // "Preference", "Assertion", "SourcedFact"
std::string_view json_name(SensitiveKind);
std::string_view display_name(SensitiveKind);  // "a payment card number" …
std::string_view json_name(ToolRefusalCode);

// Why a backup archive cannot be restored: the file is no archive, or not a
// Tolvar backup; it is damaged or cut short; it holds more than a restore
// reads; or a record in it breaks a rule of this store; or the file itself,
// at its open or grown while it was read, is larger than a backup can be.
// Trying the same file again cannot help.
enum class BackupFault : std::uint8_t { not_archive, damaged, too_large, refused, file_too_large };
std::string_view json_name(BackupFault);
std::string display_name(const AudioTranscribeError&);
json::Value to_json(const AudioTranscribeError&);

namespace errors {
struct NotImplemented { static constexpr std::string_view kind = "not_implemented"; std::string task; };
// `column` names the record's column where a record's check refused it.
struct TooLong { static constexpr std::string_view kind = "too_long"; std::uint64_t max_chars{}; std::uint64_t actual_chars{}; std::string column{}; };
struct EmptyContent { static constexpr std::string_view kind = "empty_content"; };
struct UnsupportedMemoryKind { static constexpr std::string_view kind = "unsupported_memory_kind"; MemoryKind requested_kind{}; };
struct Tier1Rejected { static constexpr std::string_view kind = "tier1_rejected"; SensitiveKind class_{}; };
struct Duplicate { static constexpr std::string_view kind = "duplicate"; std::string memory_id; std::string effective_from; };
struct MissingEditedContent { static constexpr std::string_view kind = "missing_edited_content"; };
struct UnknownCandidate { static constexpr std::string_view kind = "unknown_candidate"; std::string candidate_id; };
struct CandidateNotQuarantined { static constexpr std::string_view kind = "candidate_not_quarantined"; std::string candidate_id; };
struct DocumentReadFailed { static constexpr std::string_view kind = "document_read_failed"; std::string detail; };
struct OcrModelMissing { static constexpr std::string_view kind = "ocr_model_missing"; };
struct DocumentTooLarge { static constexpr std::string_view kind = "document_too_large"; std::uint64_t max_bytes{}; std::uint64_t actual_bytes{}; };
struct AudioTranscribeFailed { static constexpr std::string_view kind = "audio_transcribe_failed"; AudioTranscribeError reason; };
struct InsufficientSpace { static constexpr std::string_view kind = "insufficient_space"; std::uint64_t available_bytes{}; std::uint64_t required_bytes{}; };
struct SpaceUnverified { static constexpr std::string_view kind = "space_unverified"; };
struct ModelUnavailable { static constexpr std::string_view kind = "model_unavailable"; };
struct ModelSelectionRejected { static constexpr std::string_view kind = "model_selection_rejected"; std::string reason; };
struct ExtractionInProgress { static constexpr std::string_view kind = "extraction_in_progress"; };
struct StoreUnavailable { static constexpr std::string_view kind = "store_unavailable"; };
struct StorageFailure { static constexpr std::string_view kind = "storage_failure"; std::string detail; };
struct WriteBlocked { static constexpr std::string_view kind = "write_blocked"; std::string reason; };
struct InferenceUnavailable { static constexpr std::string_view kind = "inference_unavailable"; std::string reason; };
struct Cancelled { static constexpr std::string_view kind = "cancelled"; };
struct MissingCommitmentField { static constexpr std::string_view kind = "missing_commitment_field"; std::string field; };
struct UnknownCommitment { static constexpr std::string_view kind = "unknown_commitment"; std::string commitment_id; };
struct CommitmentNotOpen { static constexpr std::string_view kind = "commitment_not_open"; std::string commitment_id; std::string status; };
struct InvalidLinkTarget { static constexpr std::string_view kind = "invalid_link_target"; std::string version_id; };
struct InvalidDueDate { static constexpr std::string_view kind = "invalid_due_date"; std::string value; };
// `reason` says which bound or form the value missed, where a check knows.
struct InvalidCommitmentField { static constexpr std::string_view kind = "invalid_commitment_field"; std::string field; std::string reason{}; };
struct InvalidScheduleField { static constexpr std::string_view kind = "invalid_schedule_field"; std::string field; };
struct UnknownMemory { static constexpr std::string_view kind = "unknown_memory"; std::string memory_id; };
struct MemoryKindMismatch { static constexpr std::string_view kind = "memory_kind_mismatch"; std::string memory_id; MemoryKind current_kind{}; };
struct UnknownCorrection { static constexpr std::string_view kind = "unknown_correction"; std::string correction_id; };
struct InvalidConsequenceDecision { static constexpr std::string_view kind = "invalid_consequence_decision"; std::string value; };
struct OpenCorrectionReview { static constexpr std::string_view kind = "open_correction_review"; std::string memory_id; std::string correction_id; };
struct CommitmentNotAffectedByCorrection { static constexpr std::string_view kind = "commitment_not_affected_by_correction"; std::string commitment_id; std::string correction_id; };
struct CommitmentStillOpen { static constexpr std::string_view kind = "commitment_still_open"; std::string commitment_id; };
struct UnknownDocument { static constexpr std::string_view kind = "unknown_document"; std::string document_id; };
struct CandidateNotForgettable { static constexpr std::string_view kind = "candidate_not_forgettable"; std::string candidate_id; std::string state; };
struct ReadsInProgress { static constexpr std::string_view kind = "reads_in_progress"; };
struct ForgetInProgress { static constexpr std::string_view kind = "forget_in_progress"; };
struct UnknownThread { static constexpr std::string_view kind = "unknown_thread"; std::string thread_id; };
struct UnknownMessage { static constexpr std::string_view kind = "unknown_message"; std::string message_id; };
struct UnknownAssistant { static constexpr std::string_view kind = "unknown_assistant"; std::string assistant_id; };
struct BuiltinAssistantProtected { static constexpr std::string_view kind = "builtin_assistant_protected"; };
struct InvalidChatOperation { static constexpr std::string_view kind = "invalid_chat_operation"; std::string reason; };
struct InvalidSetting { static constexpr std::string_view kind = "invalid_setting"; std::string key; std::string reason; };
struct ContextTooSmall { static constexpr std::string_view kind = "context_too_small"; std::uint64_t needed_tokens{}; std::uint64_t budget_tokens{}; };
// The part sent with every question (the assistant's instructions, the memory
// block) alone leaves no room for one: no summary or shorter question helps.
struct InstructionsTooLong { static constexpr std::string_view kind = "instructions_too_long"; std::uint64_t needed_tokens{}; std::uint64_t budget_tokens{}; };
// `cause` names why in one word a page can say in its own language
// ("no_model", "empty", ...); empty where only `reason` says it.
struct SummaryFailed { static constexpr std::string_view kind = "summary_failed"; std::string reason; std::string cause = {}; };
// A start refused because a file the engine was to open is no usable file:
// `file_role` ("model", "projector", "draft"), the file's name and what sat
// there (a NotRegularKind word), so each page says it in its own language.
// All empty for every other failure.
struct EngineFailure {
    static constexpr std::string_view kind = "engine_failure";
    std::string reason;
    std::string file_role = {};
    std::string file = {};
    std::string found = {};
};
struct MemoryTight { static constexpr std::string_view kind = "memory_tight"; std::string model; std::uint64_t needed{}; std::uint64_t free{}; std::uint64_t band{}; };
struct ModelOperation { static constexpr std::string_view kind = "model_operation"; std::string reason; };
struct NetworkBlocked { static constexpr std::string_view kind = "network_blocked"; };
struct NetworkLedgerUnwritable { static constexpr std::string_view kind = "network_ledger_unwritable"; };
struct ConsentDeclined { static constexpr std::string_view kind = "consent_declined"; };
struct ConsentExpired { static constexpr std::string_view kind = "consent_expired"; };
struct UnknownConsentRequest { static constexpr std::string_view kind = "unknown_consent_request"; std::string request_id; };
struct LocalApiPortTaken { static constexpr std::string_view kind = "local_api_port_taken"; std::uint16_t port{}; };
struct LocalApiStartFailed { static constexpr std::string_view kind = "local_api_start_failed"; std::string reason; };
struct CloudUnavailable { static constexpr std::string_view kind = "cloud_unavailable"; std::string reason; };
struct UnsupportedModel { static constexpr std::string_view kind = "unsupported_model"; std::string architecture; std::string detail; };
struct DeviceLink { static constexpr std::string_view kind = "device_link"; std::string code; std::string reason; };
struct NotInThisBuild { static constexpr std::string_view kind = "not_in_this_build"; std::string feature; };
struct ToolRefused { static constexpr std::string_view kind = "tool_refused"; ToolRefusalCode code{}; std::string detail; };
// A name a person gave holds a FIFO, folder, device or socket: the kind
// crosses as a word, so each page says it in its own language.
struct NotAFile { static constexpr std::string_view kind = "not_a_file"; NotRegularKind found{}; };
// A text the person typed holds a character that draws nothing yet can
// reorder or hide what is shown (a direction control, a zero-width mark).
struct UnshownCharacters { static constexpr std::string_view kind = "unshown_characters"; std::string column; };
// An Undo finds no earlier wording to put back: `why` is "not_replaced" (the
// current wording replaced none), "undone" (it was put back already) or
// "not_here" (the wording it replaced is not on this device: another device
// made it, and this one refused it or never took it).
struct NoEarlierWording { static constexpr std::string_view kind = "no_earlier_wording"; std::string memory_id; std::string why; };
// The archive named for a restore cannot be read as a backup; `detail` is
// the restore's own words for the log and an English page; `max_bytes` the
// most a backup file can be, for a file past it.
struct BackupUnreadable {
    static constexpr std::string_view kind = "backup_unreadable";
    BackupFault fault{};
    std::string detail;
    std::uint64_t max_bytes = 0;
};
}  // namespace errors

// Every alternative in table order: the order of the JSON kinds and of ErrorIndex.
#define TOLVAR_CORE_ERRORS(X) \
    X(NotImplemented) \
    X(TooLong) \
    X(EmptyContent) \
    X(UnsupportedMemoryKind) \
    X(Tier1Rejected) \
    X(Duplicate) \
    X(MissingEditedContent) \
    X(UnknownCandidate) \
    X(CandidateNotQuarantined) \
    X(DocumentReadFailed) \
    X(OcrModelMissing) \
    X(DocumentTooLarge) \
    X(AudioTranscribeFailed) \
    X(InsufficientSpace) \
    X(SpaceUnverified) \
    X(ModelUnavailable) \
    X(ModelSelectionRejected) \
    X(ExtractionInProgress) \
    X(StoreUnavailable) \
    X(StorageFailure) \
    X(WriteBlocked) \
    X(InferenceUnavailable) \
    X(Cancelled) \
    X(MissingCommitmentField) \
    X(UnknownCommitment) \
    X(CommitmentNotOpen) \
    X(InvalidLinkTarget) \
    X(InvalidDueDate) \
    X(InvalidCommitmentField) \
    X(InvalidScheduleField) \
    X(UnknownMemory) \
    X(MemoryKindMismatch) \
    X(UnknownCorrection) \
    X(InvalidConsequenceDecision) \
    X(OpenCorrectionReview) \
    X(CommitmentNotAffectedByCorrection) \
    X(CommitmentStillOpen) \
    X(UnknownDocument) \
    X(CandidateNotForgettable) \
    X(ReadsInProgress) \
    X(ForgetInProgress) \
    X(UnknownThread) \
    X(UnknownMessage) \
    X(UnknownAssistant) \
    X(BuiltinAssistantProtected) \
    X(InvalidChatOperation) \
    X(InvalidSetting) \
    X(ContextTooSmall) \
    X(InstructionsTooLong) \
    X(SummaryFailed) \
    X(EngineFailure) \
    X(MemoryTight) \
    X(ModelOperation) \
    X(NetworkBlocked) \
    X(NetworkLedgerUnwritable) \
    X(ConsentDeclined) \
    X(ConsentExpired) \
    X(UnknownConsentRequest) \
    X(LocalApiPortTaken) \
    X(LocalApiStartFailed) \
    X(CloudUnavailable) \
    X(UnsupportedModel) \
    X(DeviceLink) \
    X(NotInThisBuild) \
    X(ToolRefused) \
    X(NotAFile) \
    X(UnshownCharacters) \
    X(BackupUnreadable) \
    X(NoEarlierWording)

enum class ErrorIndex : std::uint8_t {
#define TOLVAR_ERROR_INDEX(T) T,
    TOLVAR_CORE_ERRORS(TOLVAR_ERROR_INDEX)
#undef TOLVAR_ERROR_INDEX
};

template <class T> struct ErrorIndexOf;
#define TOLVAR_ERROR_INDEX_OF(T) \
    template <> struct ErrorIndexOf<errors::T> { static constexpr ErrorIndex value = ErrorIndex::T; };
TOLVAR_CORE_ERRORS(TOLVAR_ERROR_INDEX_OF)
#undef TOLVAR_ERROR_INDEX_OF

// The alternatives live in a std::variant that only core_error.cpp names:
// instantiating a variant of this many types in every file that returns a
// Result made each object file tens of megabytes of symbol names.
class CoreError {
public:
#define TOLVAR_ERROR_CONSTRUCTOR(T) CoreError(errors::T value);
    TOLVAR_CORE_ERRORS(TOLVAR_ERROR_CONSTRUCTOR)
#undef TOLVAR_ERROR_CONSTRUCTOR

    // Every SQLite, JSON and I/O failure becomes StorageFailure with a detail.
    CoreError(const db::SqliteError& error);
    CoreError(const json::JsonError& error);
    CoreError(const std::error_code& error);

    CoreError(const CoreError& other);
    CoreError(CoreError&& other) noexcept;
    CoreError& operator=(const CoreError& other);
    CoreError& operator=(CoreError&& other) noexcept;
    ~CoreError();

    static CoreError from_sqlite(const db::SqliteError& error) { return CoreError(error); }
    static CoreError from_io(const std::error_code& error) { return CoreError(error); }
    static CoreError storage(std::string detail) { return errors::StorageFailure{std::move(detail)}; }
    static CoreError invalid_setting(std::string_view key, std::string_view reason);

    ErrorIndex index() const;
    std::string_view kind() const;
    std::string message() const;
    // {"kind": …, then each field in declaration order}; no message text.
    json::Value to_json() const;

    template <class T> bool is() const { return index() == ErrorIndexOf<T>::value; }
    template <class T> const T* as() const {
        return is<T>() ? static_cast<const T*>(active()) : nullptr;
    }

    friend bool operator==(const CoreError& a, const CoreError& b) { return a.to_json() == b.to_json(); }

    static constexpr std::size_t largest_alternative = [] {
        std::size_t n = 0;
#define TOLVAR_ERROR_SIZE(T) n = n < sizeof(errors::T) ? sizeof(errors::T) : n;
        TOLVAR_CORE_ERRORS(TOLVAR_ERROR_SIZE)
#undef TOLVAR_ERROR_SIZE
        return n;
    }();

private:
    const void* active() const;

    // Room for the largest alternative and the variant's index.
    alignas(std::max_align_t) std::byte storage_[largest_alternative + alignof(std::max_align_t)];
};

template <class T = void>
using Result = std::expected<T, CoreError>;

}  // namespace tolvar

// Propagates the error of an expected-returning expression and yields its
// value otherwise. The error converts into the caller's error type.
#define TRY(expr)                                                       \
    ({                                                                  \
        auto&& try_result_ = (expr);                                    \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                 \
    })
